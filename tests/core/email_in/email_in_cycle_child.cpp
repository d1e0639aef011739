// A process that runs one e-mail poller cycle and nothing else, for the test that takes the
// keyring away: the environment (home, session bus, trust) is the test's. The exit status is the
// cycle's end: 0 handled, 1 backed off, 2 unreadable configuration, 3 switched off, 4 disconnected.
#include "core/email_in/poller.h"

int main() { return static_cast<int>(zorvik::email_in::run_email_in_cycle()); }
