/*
 * Directory listings that fail part way, as readdir does on a file system whose inode numbers
 * a 32-bit build cannot hold (EOVERFLOW). Linking readdir_faults.cpp into a test program puts
 * its readdir in front of the C library's; faults are armed per thread, so only the calls the
 * test makes itself are touched.
 */
#ifndef READDIR_FAULTS_H
#define READDIR_FAULTS_H

namespace readdir_faults {

/* On this thread, the next `entries` readdir calls return entries as usual and the one after
 * them fails with `error` (null with errno set); the calls after that work again. */
void fail_after(int entries, int error);
/* True once the armed failure was returned. */
bool failed();

} // namespace readdir_faults

#endif
