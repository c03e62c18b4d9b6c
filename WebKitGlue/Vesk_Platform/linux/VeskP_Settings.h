// Settings of the platform layer. The defaults are placeholders under ".invalid" for the
// maker's addresses and the built-in values for the rest; a host or a test sets its own.
#pragma once

#include <string>

#include "ReturnCode.h"

struct VeskP_Settings {
    // Host name whose reachability VeskP_IsConnectedToTheInternet tests.
    std::string reachabilityHost = "www.tavrinmossel.invalid";
    // Page that VeskP_CanConnectToQz asks for with HEAD.
    std::string homePageUrl = "http://www.tavrinmossel.invalid/";
    // Large file whose first seconds VeskP_GetDownloadSpeedInKbitsPerSec measure.
    std::string speedTestUrl = "http://download.tavrinmossel.invalid/installer.zip";
    // The home-page check waits at most this many steps of this length.
    int checkSteps = 30;
    double checkStepSeconds = 1.0;
    // Program that opens links in the user's browser (searched in PATH).
    std::string opener = "xdg-open";
    // How long an indexer asked to end (SIGTERM) may take before it is killed (SIGKILL).
    double indexerStopGraceSeconds = 10.0;
};

VeskP_Settings VeskP_GetSettings();
void VeskP_SetSettings(const VeskP_Settings& settings);

void VeskP_SetReachabilityHost(const std::string& host);
void VeskP_SetHomePageUrl(const std::string& url);
void VeskP_SetSpeedTestUrl(const std::string& url);
void VeskP_SetCheckSteps(int steps, double stepSeconds);
void VeskP_SetOpener(const std::string& program);
// A positive number of seconds; anything else keeps the setting.
void VeskP_SetIndexerStopGrace(double seconds);
// The 8-byte key under which an earlier build wrote its secure values (read once, then stored
// again under the installation's key); a key DES refuses (weak, wrong length) is refused
// (kReturnCode_IllegalArgumentException) and the old key stays.
ReturnCode VeskP_SetCipherKey(const std::string& key);
