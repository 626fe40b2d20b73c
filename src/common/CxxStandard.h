// The C++ headers installed for the runtime's other programs need C++17: each includes this one
// first, so that a program compiled to an older standard stops here with the reason, rather than
// on whatever of C++17 the headers meet first. The package names no standard of its own (a
// program's later one stands); compilers that default to C++14, clang++-14 among them, are
// asked for it with -std=c++17.
#pragma once

#if !defined(__cplusplus) || __cplusplus < 201703L
#error "libVeyrClient's C++ headers need C++17 or later: compile with -std=c++17 (clang++-14 defaults to C++14)"
#endif
