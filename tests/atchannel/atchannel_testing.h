/* What the AT channel shows only to its tests. */
#ifndef TESTS_ATCHANNEL_TESTING_H
#define TESTS_ATCHANNEL_TESTING_H

/* The number of reader threads still running. A closed channel's reader ends shortly after
 * at_close, without reading or reporting anything more. */
int at_test_running_readers();

#endif
