// Registers the simulated radio with SoapySDR under the unit's driver key.
#include "vela_radio.h"

#include <SoapySDR/Registry.hpp>

#include <stdexcept>

namespace {

const char *const kDriverKey = "vela-arm";
const char *const kSerial = "VELA-SIM-0";

SoapySDR::KwargsList findVela(const SoapySDR::Kwargs &args)
{
    // An absent key matches, so an empty query finds the radio, while a key that is present must
    // match exactly: driver=vela-arm with serial=X finds nothing.
    const auto driver = args.find("driver");
    if (driver != args.end() && driver->second != kDriverKey)
        return {};
    const auto serial = args.find("serial");
    if (serial != args.end() && serial->second != kSerial)
        return {};
    SoapySDR::Kwargs dev;
    dev["driver"] = kDriverKey;
    dev["label"] = "Vela ARM simulated radio";
    dev["serial"] = kSerial;
    return {dev};
}

SoapySDR::Device *makeVela(const SoapySDR::Kwargs &args)
{
    vela::SimOptions options = vela::readSimOptions();
    if (options.faults.makeError) {
        const vela::Trace trace(options.tracePath);
        {
            // The inner block ends the line's life, and so writes it, before the throw. No
            // exception is in flight at that point, so the error result has to be set by hand.
            vela::TraceLine line(trace, "make");
            line.raw(vela::traceKwargs(args)).result("error");
        }
        throw std::runtime_error("vela-arm: cannot open the radio (injected fault make_error)");
    }
    return new vela::VelaRadio(args, std::move(options));
}

const SoapySDR::Registry registerVela(kDriverKey, &findVela, &makeVela, SOAPY_SDR_ABI_VERSION);

}  // namespace
