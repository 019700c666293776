// SPDX-License-Identifier: MIT

#include "DescriptorLimit.h"

#include <dirent.h>
#include <sys/resource.h>

long raiseDescriptorLimit()
{
    rlimit limit = {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return -1;
    if (limit.rlim_cur != limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0)
            limit = raised;
    }
    return descriptorLimit();
}

long descriptorLimit()
{
    rlimit limit = {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return -1;
    if (limit.rlim_cur == RLIM_INFINITY)
        return 1L << 30;
    return long(limit.rlim_cur);
}

int openDescriptorCount()
{
    DIR *directory = ::opendir("/proc/self/fd");
    if (!directory)
        return 0;
    int count = 0;
    while (const dirent *entry = ::readdir(directory)) {
        if (entry->d_name[0] != '.')
            ++count;
    }
    ::closedir(directory);
    // The directory's own descriptor was counted as well.
    return count > 0 ? count - 1 : 0;
}
