/* The one symbol the library takes from the daemon process, for targets that link the library. */
#include <telephony/ril.h>

extern "C" const char *requestToString(int) { return "fuzz"; }
