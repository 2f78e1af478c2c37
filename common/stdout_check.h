// Standard output that did not reach its destination (a full disk, a closed
// pipe reader, /dev/full) must not end a run with a success status: a script
// reading our output would take lost data for a report.
#pragma once

// Exit status of a run whose standard output was lost. It is none of the
// statuses the programs document (0 and 1 for the tools; 0 to 7, 8, 161 and
// 255 for the self-test), so it cannot be mistaken for a result.
constexpr int ZARN_EXIT_OUTPUT_LOST = 16;

// Registers an exit handler that flushes and closes standard output, as the
// core utilities do. When anything written to it was lost, the handler prints
// one error line to standard error ("<err> " in red when coloured is true,
// plain otherwise) and ends the process with failure_status instead of the
// status it was exiting with. Call once, early in main.
void zarn_check_stdout_at_exit(int failure_status, bool coloured);

// The same check, done now: 0 when everything written reached standard
// output, otherwise prints the error line and returns -1. Standard output is
// closed afterwards either way.
int zarn_close_stdout(bool coloured);
