/* What the library's entry shows only to its tests. */
#ifndef TESTS_RIL_TESTING_H
#define TESTS_RIL_TESTING_H

/* Ends what the last RIL_Init started, as the end of the process would: its connection loop
 * and PPP watchdog end where they next look, before touching the modem or reporting, and the
 * radio is unavailable. Several tests can then share one process. */
void ril_test_retire();

#endif
