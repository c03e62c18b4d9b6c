// The process-wide corrected clock: the machine's time plus the offset measured by the last
// SNTP exchange and the average skew since. Its worker thread makes every exchange, less often
// the more skew samples it holds; the samples survive restarts in the store's "qz_internal"
// rows whose keys begin with "TimeService_".
#pragma once

#include <atomic>
#include <deque>
#include <mutex>

#include "CNtpTime.h"
#include "CSNTPClient.h"
#include "CriticalSection.h"
#include "Events.h"
#include "ReturnCode.h"
#include "Thread.h"
#include "TimeServiceParams.h"

namespace QZClient {

class PulseThread {
  public:
    void operator()();
};

// Guards the creation of the service.
extern QZUtil::CriticalSection g_csTimeService;
// The worker, started by the service's construction and again by the first pulse after a
// shutdown; null while none runs. Guarded by the service's worker lock.
extern QZUtil::Thread<PulseThread>* m_pulseThread;

class TimeService {
  public:
    struct MetricsDatum {
        CNtpTime m_time;        // server time of the exchange
        double m_timespan = 0;  // seconds since the previous offset sample
        double m_value = 0;
    };

    // Creates the service (and starts its worker) on the first call. Never destroyed.
    static TimeService* GetInstance();
    // Whether a worker runs (between the start or a pulse after a shutdown and the shutdown).
    bool IsWorkerRunning();

    long GetTime();
    long GetRawTime() const;
    CNtpTime GetMachineSystemTime() const;
    CNtpTime GetMachineLocalTime() const;
    TimeServiceParams GetParams();
    void SetParams(const TimeServiceParams& params);
    unsigned int GetNumSkews();
    // Asks the worker for a refresh now; after a shutdown it starts a fresh worker, whose
    // first round is that refresh (a client started again in the same process).
    void Pulse();
    void RefreshNtpInfo();
    void LoadMetrics();
    void SaveMetrics();
    ReturnCode Shutdown();

    // Mean of the window's values without its largest and smallest one (with three or more).
    static double TrimmedAverage(const std::deque<MetricsDatum>& window);

    // What the worker and the refreshes have done so far, for tests and diagnosis.
    std::deque<MetricsDatum> GetOffsetSamples();
    std::deque<MetricsDatum> GetSkewSamples();
    std::deque<MetricsDatum> GetDriftSamples();
    double GetLastOffset();
    double GetAverageSkew();
    double GetAverageDrift();
    CNtpTime GetLastSyncTime();
    unsigned int GetDriftSkipCount();
    // Rounds of the worker so far: each a refresh, whatever its outcome, and the choice of the
    // next wait.
    unsigned int GetWakeCount() const { return m_wakeCount.load(); }
    // Seconds the worker waits this time round (0 before its first wait).
    unsigned int GetPulsePeriod() const { return m_pulsePeriod.load(); }

    t_HANDLE* RecheckEvent;
    t_HANDLE* ThreadExitEvent;

    static std::atomic<TimeService*> m_instance;

  private:
    friend class PulseThread;

    TimeService();
    TimeService(const TimeService&) = delete;
    TimeService& operator=(const TimeService&) = delete;

    // Why a reply cannot be used, or null when it can.
    static const char* refusalOf(const NtpServerResponse& response);
    unsigned int periodFor(const TimeServiceParams& params, size_t skews) const;
    // A copy of a member under the metrics lock.
    template <typename T>
    T readLocked(const T& member);

    CSNTPClient m_sntp;
    QZUtil::CriticalSection m_csRefresh;
    QZUtil::CriticalSection m_csMetrics;
    std::deque<MetricsDatum> m_offsets;
    std::deque<MetricsDatum> m_skews;
    std::deque<MetricsDatum> m_drifts;
    double m_lastOffset = 0;
    double m_avgSkew = 0;
    double m_avgDrift = 0;
    CNtpTime m_lastSyncTime;
    uint16_t m_driftSkipCount = 0;
    TimeServiceParams m_params;
    // Guards m_params: tests change them while the worker runs.
    std::mutex m_paramsLock;
    // Guards m_pulseThread and m_stopping against a pulse during a shutdown.
    std::mutex m_workerLock;
    // A shutdown is joining the worker: a pulse meanwhile starts no other.
    bool m_stopping = false;
    std::atomic<unsigned int> m_wakeCount{0};
    std::atomic<unsigned int> m_pulsePeriod{0};
};

}  // namespace QZClient
