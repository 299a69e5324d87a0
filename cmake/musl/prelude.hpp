// Read before every file of the program compiled against musl (-include): what libstdc++'s
// headers, which are configured for glibc, ask of the C library that musl does not define.
#pragma once

// Asked by libstdc++'s os_defines.h for glibc's version; musl is no glibc of any version.
#define __GLIBC_PREREQ(major, minor) 0
