// The PL Ethernet driver's last gateway values as one set.
//
// The driver keeps four values from the last frame that came through a
// gateway and changes them together, but shows them in four files: read one
// after the other, they may belong to two frames. So the files are read in
// passes until two passes in a row find the same four lines: then no frame
// changed them between the two reads of each file, and the lines, as the
// driver changes them only together, are one frame's set. (A set that
// changes and changes back between a file's two reads is not seen; nothing
// short of a value the driver does not publish could tell.) The passes are
// bounded: values that keep changing faster than a pass give the last pass.
#pragma once

#include <string>

namespace zarn_gateway {

constexpr int kFiles = 4;       // gateway_tag, gateway_ep, local_tag, gateway_addr
constexpr int kMaxPasses = 8;   // at most 32 reads for one set

// read(i, line) puts the first line of file i into line (emptied first). The
// set is left in set; last is scratch storage, kept by the caller so that
// its strings need no allocation the next time. True when two passes agreed.
template <class Read>
bool read_set(Read &&read, std::string (&set)[kFiles], std::string (&last)[kFiles])
{
    for (int i = 0; i < kFiles; ++i)
        read(i, set[i]);
    for (int pass = 1; pass < kMaxPasses; ++pass) {
        for (int i = 0; i < kFiles; ++i)
            last[i].swap(set[i]);
        bool same = true;
        for (int i = 0; i < kFiles; ++i) {
            read(i, set[i]);
            same = same && set[i] == last[i];
        }
        if (same)
            return true;
    }
    return false;
}

} // namespace zarn_gateway
