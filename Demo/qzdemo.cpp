// What the native stack can already do, shown end to end: results made from real library
// failures, logged through the background writer into a rolling log file, which is then shown.
#include <errno.h>
#include <locale.h>
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>

#include "File.h"
#include "Logger.h"
#include "ReturnCode.h"

int main(int argc, char** argv) {
    ::umask(077);
    ::setlocale(LC_CTYPE, "C.UTF-8");
    std::string folder = argc > 1 ? argv[1] : "/tmp";
    std::string logPath = folder + "/qzdemo.log";
    QZUtil::File::deleteFile(logPath.c_str());

    QZUtil::Logger::initializeLoggerInstance(logPath.c_str(), QZUtil::kLogLevel_Info,
                                             QZUtil::kLogType_File);
    QZ_LOG("Client", QZUtil::kLogLevel_Info, "demo started, logging to %s", logPath.c_str());

    // A missing file, a refused HTTP status, an SQLite failure and a service error text.
    QZUtil::File missing;
    if (!missing.open((folder + "/no-such-book.epub").c_str(), true, false)) {
        ReturnCode::GetReturnCodeFromErrno(errno, kReturnCode_GenericStdCError, __FILE__, __LINE__)
            .Log("Client", QZUtil::kLogLevel_Error);
    }
    ReturnCode::GetReturnCodeFromHTTPStatusCode(503, __FILE__, __LINE__)
        .Log("Client", QZUtil::kLogLevel_Warn);
    ReturnCode::GetReturnCodeFromSQLite(SQLITE_CORRUPT, "opening the library", __FILE__, __LINE__)
        .Log("Librarian", QZUtil::kLogLevel_Error);
    ReturnCode::GetReturnCodeFromSimulatedCloudError(CLOUD_ERROR_INCORRECT_PASSWORD, __FILE__,
                                                     __LINE__)
        .Log("Client", QZUtil::kLogLevel_Info);

    const unsigned char bytes[] = "A short record\x01\x02 logged as a hex dump";
    QZUtil::Logger::logHex("Client", QZUtil::kLogLevel_Info, __FILE__, __LINE__, "main", bytes,
                           sizeof bytes - 1);
    QZUtil::Logger::shutdownLoggerInstance();

    FILE* in = fopen(logPath.c_str(), "rb");
    if (!in) {
        perror(logPath.c_str());
        return 1;
    }
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, in)) > 0) {
        fwrite(buffer, 1, n, stdout);
    }
    fclose(in);
    return 0;
}
