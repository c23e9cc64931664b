// SIGINT, SIGTERM and SIGHUP end a run at once. A command that has to end in good order (the GDB
// server, which takes its breakpoints out of the target first) watches for them instead: from
// watch_stop_signals() on, each of them makes the descriptor it returns readable, and stays so,
// while the run goes on.
#pragma once

namespace cfbdm::cli {

int watch_stop_signals();

// For a thread that takes the signals itself (with --trace they are blocked for the whole run and
// waited for): true when a command watches them, and the signal was passed on to it.
bool pass_on_stop_signal(int signal);

// The first stop signal of the run; 0 when none came.
int stop_signal_taken();

}  // namespace cfbdm::cli
