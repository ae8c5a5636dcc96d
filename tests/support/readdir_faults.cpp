#include "readdir_faults.h"

#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <dlfcn.h>

namespace {

thread_local int t_entriesLeft = -1; /* negative: no failure armed */
thread_local int t_error = 0;
thread_local bool t_failed = false;

using ReaddirFn = dirent *(*)(DIR *);

ReaddirFn realReaddir()
{
    /* A 32-bit build with 64-bit file offsets calls readdir64 under the name readdir (glibc's
     * header renames it), and so does this definition; elsewhere readdir64 is the same call. */
    static ReaddirFn real = reinterpret_cast<ReaddirFn>(dlsym(RTLD_NEXT, "readdir64"));
    if (real == nullptr) std::abort();
    return real;
}

} // namespace

void readdir_faults::fail_after(int entries, int error)
{
    t_entriesLeft = entries;
    t_error = error;
    t_failed = false;
}

bool readdir_faults::failed()
{
    return t_failed;
}

extern "C" dirent *readdir(DIR *dir)
{
    if (t_entriesLeft == 0) {
        t_entriesLeft = -1;
        t_failed = true;
        errno = t_error;
        return nullptr;
    }
    if (t_entriesLeft > 0) --t_entriesLeft;
    return realReaddir()(dir);
}
