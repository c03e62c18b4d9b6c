/*
 * Keeps a corrected clock by sampling an NTP server and extrapolating from the last sample. The
 * worker loops in PulseThread and calls RefreshNtpInfo, which measures an offset, derives skew
 * (change of offset per second) and drift (change of skew per second), updates the trimmed
 * averages and saves them to the store. GetTime applies the last offset and average skew to the
 * machine clock. The sample windows run from newest to oldest. m_csMetrics guards samples and
 * averages against readers, and m_workerLock guards the worker's start and stop. Shutdown joins
 * the worker before it saves for the last time.
 */
#include "TimeService.h"

#include <cerrno>
#include <cmath>

#include "Librarian.h"
#include "Logger.h"
#include "MachineClock.h"
#include "ServiceSettings.h"

namespace QZClient {

QZUtil::CriticalSection g_csTimeService;
QZUtil::Thread<PulseThread>* m_pulseThread = nullptr;
std::atomic<TimeService*> TimeService::m_instance{nullptr};

namespace {

const char* const kTable = "qz_internal";

typedef QZInternal::Librarian::LibrarianAutoLockAndTransaction StoreGuard;

// Returns a reference, so the same lookup serves both reads and assignments. Callers hold a
// StoreGuard while they use it.
QZInternal::DBValue& row(QZInternal::Librarian& lib, const std::string& key) {
    return lib[kTable][key]["value"];
}

// Drops from the back, where the oldest samples are. A size of 0 empties the window, and its
// average then becomes 0.
void trim(std::deque<TimeService::MetricsDatum>& window, size_t size) {
    while (window.size() > size) {
        window.pop_back();
    }
}

// Reads keys such as "TimeService_offset0_time". Index 0 is the newest sample, so appending in
// index order restores the window's order.
void loadWindow(QZInternal::Librarian& lib, const char* name, uint16_t size,
                std::deque<TimeService::MetricsDatum>& window) {
    for (uint16_t i = 0; i < size; ++i) {
        std::string prefix = QZUtil::format("TimeService_%s%d_", name, static_cast<int>(i));
        TimeService::MetricsDatum datum;
        datum.m_time = CNtpTime(static_cast<long>(row(lib, prefix + "time").getUint64()));
        datum.m_timespan = row(lib, prefix + "timespan").getDouble();
        datum.m_value = row(lib, prefix + "value").getDouble();
        // A timespan of 0 marks a slot to skip. An offset sample taken while the window was empty
        // carries 0 too, so it is not restored.
        if (datum.m_timespan != 0) {
            window.push_back(datum);
        }
    }
}

// A push at the front shifts the index of the samples behind it, so the whole window is written
// again. Times are stored as whole seconds.
void saveWindow(QZInternal::Librarian& lib, const char* name,
                const std::deque<TimeService::MetricsDatum>& window) {
    for (size_t i = 0; i < window.size(); ++i) {
        std::string prefix = QZUtil::format("TimeService_%s%d_", name, static_cast<int>(i));
        row(lib, prefix + "time") =
            static_cast<unsigned long long>(static_cast<long>(window[i].m_time));
        row(lib, prefix + "timespan") = window[i].m_timespan;
        row(lib, prefix + "value") = window[i].m_value;
    }
}

}  // namespace

// The server name is fixed when the parameters are constructed; a later change of the settings
// reaches the service only through SetParams. The port, in contrast, is read at each exchange.
TimeServiceParams::TimeServiceParams() : ntpServer(ServiceSettings::Get().ntpServer) {}

TimeService* TimeService::GetInstance() {
    // Once made, found without the creation lock: notes are stamped under the librarian lock,
    // and the creation reads its metrics from the store under the creation lock.
    if (TimeService* made = m_instance.load()) {
        return made;
    }
    QZUtil::AutoScopedCriticalSection hold(g_csTimeService);
    // Checked again because another thread may have made the service while this one waited for the
    // lock.
    if (!m_instance.load()) {
        m_instance = new TimeService();
    }
    return m_instance.load();
}

// The order matters: the worker reads the windows without a lock and waits on both events, so
// these must be ready before it starts.
TimeService::TimeService() {
    LoadMetrics();
    RecheckEvent = CreateEvent(nullptr, true, false, nullptr);
    ThreadExitEvent = CreateEvent(nullptr, true, false, nullptr);
    m_pulseThread = new QZUtil::Thread<PulseThread>(new PulseThread());
}

// With a last sync at 1000, an offset of 2 and an average skew of 0.001, a machine time of 1500
// gives 500 * 0.001 + 2 = 2.5, so 1502.5 before the conversion to whole seconds. Without any sync
// the machine time is returned as it is.
long TimeService::GetTime() {
    long t0 = MachineClock::Seconds();
    CNtpTime now(t0);
    QZUtil::AutoScopedCriticalSection hold(m_csMetrics);
    if (m_lastSyncTime.Value() == 0) {
        return t0;
    }
    double elapsed = now - m_lastSyncTime;
    double correction = elapsed * m_avgSkew + m_lastOffset;
    return static_cast<long>(now + correction);
}

long TimeService::GetRawTime() const {
    return MachineClock::Seconds();
}

CNtpTime TimeService::GetMachineSystemTime() const {
    return CNtpTime(MachineClock::Seconds());
}

CNtpTime TimeService::GetMachineLocalTime() const {
    return CNtpTime();
}

TimeServiceParams TimeService::GetParams() {
    std::lock_guard<std::mutex> hold(m_paramsLock);
    return m_params;
}

void TimeService::SetParams(const TimeServiceParams& params) {
    std::lock_guard<std::mutex> hold(m_paramsLock);
    m_params = params;
}

unsigned int TimeService::GetNumSkews() {
    QZUtil::AutoScopedCriticalSection hold(m_csMetrics);
    return static_cast<unsigned int>(m_skews.size());
}

void TimeService::Pulse() {
    QZ_LOG("Time", QZUtil::kLogLevel_Info, "Pulsing TimeService");
    std::lock_guard<std::mutex> hold(m_workerLock);
    // Wakes a running worker early. While a shutdown is joining the worker, this sets the event
    // but starts nothing.
    SetEvent(RecheckEvent);
    if (!m_pulseThread && !m_stopping) {
        // Shut down earlier in this process: a worker that was joined never comes back.
        QZ_LOG("Time", QZUtil::kLogLevel_Info, "starting the worker again");
        // Shutdown leaves this event signalled; without the reset the new worker would leave at
        // its first wait.
        ResetEvent(ThreadExitEvent);
        m_pulseThread = new QZUtil::Thread<PulseThread>(new PulseThread());
    }
}

bool TimeService::IsWorkerRunning() {
    std::lock_guard<std::mutex> hold(m_workerLock);
    return m_pulseThread != nullptr;
}

// The values 1, 2, 3 and 10 give (16 - 10 - 1) / 2 = 2.5, so one outlier cannot pull the average.
double TimeService::TrimmedAverage(const std::deque<MetricsDatum>& window) {
    if (window.empty()) {
        return 0.0;
    }
    double sum = 0;
    double largest = window.front().m_value;
    double smallest = window.front().m_value;
    for (const MetricsDatum& datum : window) {
        sum += datum.m_value;
        largest = std::max(largest, datum.m_value);
        smallest = std::min(smallest, datum.m_value);
    }
    // Dropping two values here would leave nothing to divide by, so this is the plain mean.
    if (window.size() <= 2) {
        return sum / static_cast<double>(window.size());
    }
    return (sum - largest - smallest) / static_cast<double>(window.size() - 2);
}

// Returns the reason of the first check that fails, as a string literal for the log.
const char* TimeService::refusalOf(const NtpServerResponse& response) {
    // One spoofed or unsynchronised datagram would otherwise move every stamp the client makes.
    if (response.m_leapIndicator == 3) {
        return "leap indicator 3, the server's clock is not synchronised";
    }
    if (response.m_stratum == 0 || response.m_stratum > 15) {
        return "stratum outside 1 to 15";
    }
    // In NTP, mode 4 is a server's reply and mode 5 a broadcast.
    if (response.m_mode != 4 && response.m_mode != 5) {
        return "not a server's reply";
    }
    if (response.m_transmitTime.Value() == 0) {
        return "no transmit time";
    }
    // A server echoes the request's transmit time as the originate time, which ties the reply to
    // this request.
    if (response.m_originateTime.Value() != response.m_requestTransmitTime.Value()) {
        return "not the reply to this request";
    }
    // Time stamps resolve to the millisecond, so a loopback round trip may read slightly below 0.
    if (response.m_roundTripDelay < -0.001) {
        return "negative round-trip delay";
    }
    return nullptr;
}

// With thresholds of 3 and 10, for example, 2 skews give the stage 1 period, 3 give stage 2 and 10
// give stage 3. RefreshNtpInfo picks its minimum interval by the same thresholds.
unsigned int TimeService::periodFor(const TimeServiceParams& params, size_t skews) const {
    if (skews >= params.stage3Threshold) {
        return params.stage3PulsePeriod;
    }
    if (skews < params.stage2Threshold) {
        return params.stage1PulsePeriod;
    }
    return params.stage2PulsePeriod;
}

// The metrics lock is held for the first snapshot and for the final update, not during the network
// exchange, so GetTime does not wait for the server.
void TimeService::RefreshNtpInfo() {
    TimeServiceParams params = GetParams();
    CNtpTime now(GetTime());
    size_t skews;
    CNtpTime lastSync;
    {
        QZUtil::AutoScopedCriticalSection hold(m_csMetrics);
        skews = m_skews.size();
        lastSync = m_lastSyncTime;
    }
    uint32_t interval = skews >= params.stage3Threshold   ? params.stage3MinNtpInterval
                        : skews >= params.stage2Threshold ? params.stage2MinNtpInterval
                                                          : params.stage1MinNtpInterval;
    double elapsed = now - lastSync;
    // Without this case a negative value would count as below the interval and hold back exchanges
    // until the clock had caught up.
    if (elapsed < 0) {
        QZ_LOG("Time", QZUtil::kLogLevel_Info,
               "looks like clock has been adjusted backwards (currTime < m_lastSyncTime), so "
               "resynching with NTP");
    } else if (elapsed < interval) {
        QZ_LOG("Time", QZUtil::kLogLevel_Info,
               "not enough time elapsed (%f versus %d), so not contacting NTP server", elapsed,
               static_cast<int>(interval));
        return;
    }

    NtpServerResponse response;
    // A failed exchange or a refused reply leaves samples, averages and sync time untouched; the
    // worker's next round tries again.
    if (!m_sntp.GetServerTime(params.ntpServer, response, ServiceSettings::Get().ntpPort)) {
        ReturnCode failure = ReturnCode::GetReturnCodeFromErrno(errno, kReturnCode_GenericStdCError,
                                                                std::string(), -1);
        QZ_LOG("Time", QZUtil::kLogLevel_Error, "ERROR: can't call m_sntp.GetServerTime(), err: %s",
               failure.GetDescriptiveError().c_str());
        return;
    }
    if (const char* why = refusalOf(response)) {
        QZ_LOG("Time", QZUtil::kLogLevel_Warn, "refusing the NTP server's reply: %s", why);
        return;
    }

    // Held to the end of the method, so sampling and saving form one step.
    QZUtil::AutoScopedCriticalSection refresh(m_csRefresh);
    double offset = response.m_localClockOffset;
    // The sync time is in server time: a reply received at machine time 1000 with an offset of 2
    // gives 1002.
    CNtpTime syncTime = response.m_destinationTime + offset;
    QZ_LOG("Time", QZUtil::kLogLevel_Debug, "%f seconds since last sync",
           response.m_destinationTime - lastSync);

    // The worker is the only writer of the samples, so it reads them here without the lock.
    MetricsDatum o;
    o.m_time = syncTime;
    o.m_value = offset;
    o.m_timespan = m_offsets.empty() ? 0 : syncTime - m_offsets.front().m_time;
    QZ_LOG("Time", QZUtil::kLogLevel_Debug, "offset: %f sec", offset);
    MetricsDatum s;
    // A skew needs an earlier offset and a drift an earlier skew. If the offset goes from 2.0 to
    // 2.5 in 500 seconds, the skew is 0.001; a skew of 0.002 after another 500 seconds gives a
    // drift of 0.000002.
    if (!m_offsets.empty()) {
        s.m_time = syncTime;
        s.m_timespan = o.m_timespan;
        s.m_value = (offset - m_offsets.front().m_value) / o.m_timespan;
        QZ_LOG("Time", QZUtil::kLogLevel_Debug, "skew: %f per sec", s.m_value);
    }
    MetricsDatum d;
    if (!m_skews.empty()) {
        d.m_time = syncTime;
        d.m_timespan = o.m_timespan;
        d.m_value = (s.m_value - m_skews.front().m_value) / o.m_timespan;
        QZ_LOG("Time", QZUtil::kLogLevel_Debug, "drift: %f", d.m_value);
    }

    {
        QZUtil::AutoScopedCriticalSection hold(m_csMetrics);
        // With an average drift of 0.000002, a drift of 0.0002 or more is too large. An average of
        // 0 would make any number too large, so the next test lets samples in until there is an
        // average. The skip count limits refusals in a row, so a lasting change is accepted in the
        // end.
        bool tooLarge =
            std::isnan(d.m_value) || std::fabs(d.m_value) >= 100 * std::fabs(m_avgDrift);
        if (tooLarge && m_avgDrift != 0 && m_driftSkipCount < params.maxDriftSkips) {
            QZ_LOG("Time", QZUtil::kLogLevel_Succ,
                   "skipping skew and drift calculations for too-large drift value %lf", d.m_value);
            ++m_driftSkipCount;
        } else {
            m_driftSkipCount = 0;
            // A span of 0 means there was no earlier sample, and a negative one that time ran
            // backwards; neither gives a usable rate.
            if (s.m_timespan > 0) {
                m_skews.push_front(s);
            }
            if (d.m_timespan > 0) {
                m_drifts.push_front(d);
            }
            trim(m_skews, params.windowSize);
            trim(m_drifts, params.windowSize);
            m_avgSkew = TrimmedAverage(m_skews);
            m_avgDrift = TrimmedAverage(m_drifts);
        }
        // The offset is kept even when skew and drift were skipped, so GetTime follows the new
        // measurement at once, with the old average skew.
        m_offsets.push_front(o);
        trim(m_offsets, params.windowSize);
        m_lastSyncTime = syncTime;
        m_lastOffset = offset;
    }
    // Called after the metrics lock is released: a thread that asks for the time while holding the
    // librarian lock would otherwise block this one and be blocked by it.
    SaveMetrics();
    QZ_LOG("Time", QZUtil::kLogLevel_Debug,
           "offset: %lf, skew: %lf, drift: %lf . . . avgSkew: %lf, avgDrift: %lf", offset,
           s.m_value, d.m_value, m_avgSkew, m_avgDrift);
}

// Appends to the windows, so they must be empty. The constructor calls it before the worker
// exists, which is why it takes no metrics lock.
void TimeService::LoadMetrics() {
    StoreGuard guard(true, true);
    QZInternal::Librarian& lib = guard;
    m_lastOffset = row(lib, "TimeService_lastoffset").getDouble();
    m_avgSkew = row(lib, "TimeService_avgskew").getDouble();
    m_avgDrift = row(lib, "TimeService_avgdrift").getDouble();
    m_lastSyncTime = CNtpTime(static_cast<long>(row(lib, "TimeService_lastSyncTime").getUint64()));
    uint16_t size = m_params.windowSize;
    // With no windows to fill, just the last offset, averages and sync time are restored.
    if (size == 0) {
        return;
    }
    loadWindow(lib, "offset", size, m_offsets);
    loadWindow(lib, "skew", size, m_skews);
    loadWindow(lib, "drift", size, m_drifts);
}

// Reads the members without the metrics lock: the worker calls it after its own update, and
// Shutdown after the join.
void TimeService::SaveMetrics() {
    QZ_LOG("Time", QZUtil::kLogLevel_Debug, "persisting metrics data to database");
    StoreGuard guard(true, true);
    QZInternal::Librarian& lib = guard;
    row(lib, "TimeService_lastoffset") = m_lastOffset;
    row(lib, "TimeService_avgskew") = m_avgSkew;
    row(lib, "TimeService_avgdrift") = m_avgDrift;
    row(lib, "TimeService_lastSyncTime") =
        static_cast<unsigned long long>(static_cast<long>(m_lastSyncTime));
    saveWindow(lib, "offset", m_offsets);
    saveWindow(lib, "skew", m_skews);
    saveWindow(lib, "drift", m_drifts);
    // Clearing after a failed commit would drop other users' unsaved rows with ours.
    if (!lib.commit(true).failed()) {
        lib.clear();
    }
}

ReturnCode TimeService::Shutdown() {
    QZ_LOG("Time", QZUtil::kLogLevel_Info, "Shutting down...");
    QZUtil::Thread<PulseThread>* worker;
    {
        // The pointer is taken out under the lock but joined outside it, so a pulse or
        // IsWorkerRunning need not wait for an exchange to end.
        std::lock_guard<std::mutex> hold(m_workerLock);
        worker = m_pulseThread;
        m_pulseThread = nullptr;
        m_stopping = worker != nullptr;
        SetEvent(ThreadExitEvent);
    }
    QZ_LOG("Time", QZUtil::kLogLevel_Debug, "...waiting for PulseThread to exit...");
    delete worker;  // joins
    {
        std::lock_guard<std::mutex> hold(m_workerLock);
        m_stopping = false;
    }
    // Runs after the join, when the worker can no longer change the samples, and also when no
    // worker was running.
    SaveMetrics();
    QZ_LOG("Time", QZUtil::kLogLevel_Succ, "Completed shutting down.");
    return ReturnCode(kReturnCode_OK, std::string(), -1);
}

template <typename T>
T TimeService::readLocked(const T& member) {
    // The returned copy is complete before this guard is destroyed, so a whole window is copied
    // under the lock.
    QZUtil::AutoScopedCriticalSection hold(m_csMetrics);
    return member;
}

std::deque<TimeService::MetricsDatum> TimeService::GetOffsetSamples() {
    return readLocked(m_offsets);
}

std::deque<TimeService::MetricsDatum> TimeService::GetSkewSamples() {
    return readLocked(m_skews);
}

std::deque<TimeService::MetricsDatum> TimeService::GetDriftSamples() {
    return readLocked(m_drifts);
}

double TimeService::GetLastOffset() {
    return readLocked(m_lastOffset);
}

double TimeService::GetAverageSkew() {
    return readLocked(m_avgSkew);
}

double TimeService::GetAverageDrift() {
    return readLocked(m_avgDrift);
}

CNtpTime TimeService::GetLastSyncTime() {
    return readLocked(m_lastSyncTime);
}

unsigned int TimeService::GetDriftSkipCount() {
    return readLocked(m_driftSkipCount);
}

void PulseThread::operator()() {
    QZ_LOG("Time", QZUtil::kLogLevel_Info, "Starting thread");
    // For the worker started by the constructor, this waits on the creation lock until the service
    // is complete.
    TimeService* service = TimeService::GetInstance();
    // The exit event comes first because the lowest signalled index is returned: it wins over a
    // pulse that is set at the same time.
    t_HANDLE* handles[2] = {service->ThreadExitEvent, service->RecheckEvent};
    // A timeout of 0 just polls, so the first refresh starts at once unless an exit was asked for.
    unsigned int r = WaitForMultipleObjects(2, handles, false, 0);
    while (r != 0) {
        QZ_LOG("Time", QZUtil::kLogLevel_Info,
               r == 1 ? "recheck_event signalled" : "timer event detected");
        // Reset before the refresh, so a pulse that arrives during it stays set and ends the next
        // wait immediately.
        ResetEvent(service->RecheckEvent);
        QZ_LOG("Time", QZUtil::kLogLevel_Info, "Pulsing service");
        service->RefreshNtpInfo();
        QZ_LOG("Time", QZUtil::kLogLevel_Info, "Sleeping...");
        // Chosen after the refresh, so a skew sample just added already counts towards the stage.
        unsigned int period = service->periodFor(service->GetParams(), service->GetNumSkews());
        service->m_pulsePeriod = period;
        ++service->m_wakeCount;
        // Periods are in seconds and the wait in milliseconds: 60 becomes 60000.
        r = WaitForMultipleObjects(2, handles, false, static_cast<int>(period * 1000));
    }
    QZ_LOG("Time", QZUtil::kLogLevel_Succ, "ThreadExitEvent detected, so terminating self");
}

}  // namespace QZClient
