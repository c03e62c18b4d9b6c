// Tessaly, the reader stand-in: hosts the native stack in its own process, runs the indexer on
// the library with progress from the bus, answers searches over books and notes, starts the
// updater, and answers the URL router while resident.
#include <locale.h>
#include <sys/stat.h>

#include <cstdio>

#include "Bundle.h"
#include "ReadScript.h"
#include "TessalyApp.h"

int main(int argc, char** argv) {
    ::umask(077);
    ::setlocale(LC_CTYPE, "C.UTF-8");
    const Tessaly::Command command =
        Tessaly::ParseCommand(std::vector<std::string>(argv + 1, argv + argc));
    if (command.kind == Tessaly::Command::kBad) {
        std::fprintf(stderr, "tessaly: %s\n%s", command.error.c_str(), Tessaly::Usage());
        return 2;
    }
    if (command.kind == Tessaly::Command::kHelp) {
        std::fputs(Tessaly::Usage(), stdout);
        std::fputs(Tessaly::ReadStepsHelp(), stdout);
        return 0;
    }
    const QZPlatform::Bundle* bundle = QZPlatform::Bundle::main();
    if (!bundle) {
        std::fprintf(stderr, "tessaly: not inside Tessaly.app\n");
        return 1;
    }
    switch (command.kind) {
        case Tessaly::Command::kUpdate:
            return Tessaly::RunUpdate(*bundle, command.fromMenu);
        case Tessaly::Command::kResident:
            Tessaly::StopMainLoopOnSignals();
            return Tessaly::RunResident(*bundle, stdout, Tessaly::PrintNoteMatches);
        default:
            return Tessaly::RunLibraryCommand(*bundle, command);
    }
}
