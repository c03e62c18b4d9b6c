// Levels and kinds of the logger. A larger level is more verbose.
#pragma once

namespace QZUtil {

enum LogLevel {
    kLogLevel_None = 0,
    kLogLevel_Succ = 1,
    kLogLevel_Error = 2,
    kLogLevel_Warn = 3,
    kLogLevel_Info = 4,
    kLogLevel_Debug = 5,
    kLogLevel_Trace = 6,
    kLogLevel_Hex = 7,
    // In level settings: "use the global level". Not a level of its own.
    kLogLevel_UseGlobal = 9,
};

enum LogType {
    // The file stays open and the writer thread writes each line as it handles it.
    kLogType_File = 1,
    // A batch is collected in memory and appended by opening and closing the file.
    kLogType_Batched = 2,
};

}  // namespace QZUtil
