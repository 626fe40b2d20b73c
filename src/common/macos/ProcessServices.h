// The process-level services of the host system that the macOS forms of the core runtime's
// system services ask for: the executable's path, the per-user folders, the process table, the
// executable of another process and the calling thread's name. Each function is one system call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Veyr::MacPlatform {

// The records of the system's process table as the system writes them: the size of one
// record, and where in it the process identifier (a 32-bit integer) lies.
struct ProcessRecordLayout {
    size_t recordSize = 0;
    size_t pidOffset = 0;
};
ProcessRecordLayout processRecordLayout();

// Copies the path the running executable was started from (possibly relative, possibly a
// link) with its terminating zero into the buffer. False when it does not fit.
bool executablePath(char* buffer, uint32_t capacity);

// The application-support folders of the current user, best first, with the home directory
// spelled out. May be empty.
std::vector<std::string> userApplicationSupportFolders();

// The whole process table, as the system's records, unchanged. With a null buffer, stores in
// *byteCount the room a read needs; otherwise fills at most *byteCount bytes with records and
// stores the bytes written. 0 on success, -1 with errno on failure (ENOMEM when the table
// outgrew the buffer).
int readProcessTable(void* buffer, size_t* byteCount);

// Copies the executable path of the process into the buffer, zero-terminated. The length of
// the path, or 0 or less (errno set) when the process has gone or its path cannot be read.
int processExecutablePath(int32_t pid, char* buffer, uint32_t capacity);

// Names the calling thread for debuggers and process listings, as given. 0 or an error number.
int nameCurrentThread(const char* name);

} // namespace Veyr::MacPlatform
