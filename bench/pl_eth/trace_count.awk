# Counts the instructions of the driver's entry points in a qemu-arm log
# written with -singlestep -d exec,nochain (one "Trace" line per guest
# instruction: "Trace CPU: HOST-ADDRESS [CS-BASE/PC/FLAGS/CFLAGS] SYMBOL").
#
#   awk -v syms=FILE -f trace_count.awk LOG
#
# FILE has "OFFSET ROLE NAME" lines (offsets in hex, from nm, Thumb bit
# cleared): ROLE "main", "root:tx", "root:rx" (the driver's entry points:
# start_xmit, the interrupt handlers, the tasklets), "model" (the engine
# model's register callbacks), "call" (stand-in functions whose calls are
# counted: barriers, register accesses) and "dmb:CLASS" (a barrier
# instruction, CLASS naming whose code it is in). The program is
# position-independent: the first instruction of main gives its load
# address.
#
# An entry point is entered when the PC reaches its first instruction; the
# instruction before is the call, and the call returns to the instruction
# after it (2 or 4 bytes on, in the caller). Everything in between is the
# entry point's, whatever it calls: the stand-in's services, the C library,
# the engine model's register callbacks (counted apart as well). An entry
# point reached inside another counts with the outer one.
#
# Prints "KEY PART VALUE" lines: insns, model, call:NAME:CALLER (CALLER the
# function the call is in), dmb:CLASS, and
# fn:SYMBOL (instructions by function; code outside the program, which has
# no symbol in the log, as "(library,from:SYMBOL)" after the program's
# function that called it); also "entries ROOT N", "threads N" and "open N" (frames still
# open at the end: 0 unless the log was cut short).
function hexval(s, i, n) {
    n = 0
    for (i = 1; i <= length(s); i++)
        n = n * 16 + index("0123456789abcdef", substr(s, i, 1)) - 1
    return n
}
function setup(pc, base, i, role, name, pcs) {
    base = hexval(pc) - mainoff
    for (i = 1; i <= nsyms; i++) {
        role = roleof[i]
        name = nameof[i]
        pcs = sprintf("%08x", hexval(offof[i]) + base)
        if (role ~ /^dmb:/)
            dmb[pcs] = substr(role, 5)
        else if (role != "main") {
            ent[pcs] = role
            entname[pcs] = name
        }
    }
    ready = 1
}
BEGIN {
    while ((getline line < syms) > 0) {
        split(line, w, " ")
        nsyms++
        offof[nsyms] = w[1]
        roleof[nsyms] = w[2]
        nameof[nsyms] = w[3]
        if (w[2] == "main")
            mainoff = hexval(w[1])
    }
    close(syms)
    if (mainoff == "") {
        print "trace_count: no main in " syms > "/dev/stderr"
        exit 2
    }
    d = 0
    inroot = 0
    inmodel = 0
}
$1 != "Trace" { next }
{
    pc = substr($4, 11, 8)
    sym = NF >= 5 ? $5 : ""
    if (!ready) {
        if (sym != "main")
            next
        setup(pc)
    }
    if (!($2 in cpus)) {
        cpus[$2] = 1
        ncpus++
    }
    # A return to the caller of the innermost open frame.
    if (d && (pc == r2[d] || pc == r4[d]) && sym == rs[d]) {
        if (kind[d] == "model")
            inmodel--
        else
            inroot--
        d--
    }
    if (pc in ent) {
        role = ent[pc]
        if (role == "call") {
            if (inroot)
                out["call:" entname[pc] ":" (psym == "" ? "(library)" : psym) SUBSEP part]++
        } else {
            p = hexval(ppc)
            d++
            r2[d] = sprintf("%08x", p + 2)
            r4[d] = sprintf("%08x", p + 4)
            rs[d] = psym
            kind[d] = role
            if (role == "model")
                inmodel++
            else {
                if (!inroot)
                    part = substr(role, 6)
                inroot++
                entries[entname[pc]]++
            }
        }
    }
    if (inroot) {
        out["insns" SUBSEP part]++
        out["fn:" (sym == "" ? "(library,from:" lastprog ")" : sym) SUBSEP part]++
        if (inmodel)
            out["model" SUBSEP part]++
        if (pc in dmb)
            out["dmb:" dmb[pc] SUBSEP part]++
    }
    ppc = pc
    psym = sym
    if (sym != "")
        lastprog = sym
}
END {
    for (k in out) {
        split(k, kp, SUBSEP)
        print kp[1], kp[2], out[k]
    }
    for (e in entries)
        print "entries", e, entries[e]
    print "threads", "-", ncpus + 0
    print "open", "-", d
}
