// Forced into every file of the portable POSIX build (the stand-in for
// macOS on Linux): the system's headers are read first, then the names
// that exist on Linux only are made unusable, so code that still reaches
// for one of them fails to compile here instead of on a Mac.
#pragma once
#ifdef __cplusplus
#include <cstdlib>
#include <ctime>
#endif
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#pragma GCC poison pipe2 prctl waitid close_range st_mtim st_atim st_ctim
#pragma GCC poison malloc_trim pthread_setname_np sendfile accept4 dup3
#pragma GCC poison epoll_create epoll_create1 epoll_ctl epoll_wait eventfd signalfd memfd_create
#pragma GCC poison execvpe get_current_dir_name getauxval sigtimedwait sigwaitinfo
#pragma GCC poison renameat2 statx copy_file_range
