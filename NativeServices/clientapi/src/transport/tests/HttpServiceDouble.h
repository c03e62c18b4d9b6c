// A loopback HTTP/1.1 server that stands in for the cloud service in tests and benchmarks. It
// listens on 127.0.0.1 on an ephemeral port (optionally with TLS), keeps connections alive,
// answers "Expect: 100-continue", HEAD and byte ranges, records every request and answers from
// a script per path. On the envelope path it reads the request envelope with the real schema
// and answers per command.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "envelope/envelope.pb.h"

namespace transporttest {

typedef std::vector<std::pair<std::string, std::string>> HeaderList;

struct RecordedRequest {
    std::string method;
    std::string target;  // as on the request line
    std::string path;    // target without the query
    std::string query;   // after "?", still encoded
    std::string version;
    HeaderList headers;  // in the order received
    std::string body;
    std::map<std::string, std::string> queryFields;  // decoded
    std::map<std::string, std::string> formFields;   // decoded, from a form-encoded body
    bool askedToContinue = false;
    int connection = 0;  // numbers the connections in the order they were accepted
    bool tls = false;

    // The first header of that name (case-insensitive); "" when there is none.
    std::string header(const std::string& name) const;
    bool hasHeader(const std::string& name) const;
    // "METHOD target version", as on the wire.
    std::string requestLine() const { return method + " " + target + " " + version; }
    int headerCount(const std::string& name) const;
};

// How one reply is made.
struct ScriptedReply {
    int status = 200;
    std::string reason;  // empty: the usual text of the status
    std::string version = "HTTP/1.1";
    HeaderList headers;
    // Header lines sent exactly as given (also malformed ones).
    std::vector<std::string> rawHeaderLines;
    std::string body;
    // A resource of this many bytes computed from their offsets (ByteAt) instead of body.
    bool generated = false;
    uint64_t generatedSize = 0;
    std::vector<std::string> cookies;  // each a Set-Cookie value
    std::string location;              // a Location header
    int delayMs = 0;                   // before the status line
    // The body goes out dribbleBytes at a time, dribbleMs apart.
    size_t dribbleBytes = 0;
    int dribbleMs = 0;
    enum Cut {
        kNoCut,
        kCloseWithoutReply,  // close the connection instead of answering
        kCloseAfterHeaders,
        kCloseMidBody,  // after cutAfterBytes bytes of the body
    };
    Cut cut = kNoCut;
    uint64_t cutAfterBytes = 0;
    bool sendContentLength = true;
    // Serve "Range: bytes=a-b" requests with 206 and Content-Range.
    bool ranges = false;
    bool closeConnection = false;  // "Connection: close" and close after the reply
};

class HttpServiceDouble {
  public:
    HttpServiceDouble();
    ~HttpServiceDouble();
    HttpServiceDouble(const HttpServiceDouble&) = delete;
    HttpServiceDouble& operator=(const HttpServiceDouble&) = delete;

    // Plain HTTP, or TLS with the certificate chain and key given (PEM files).
    void Start();
    void StartTls(const std::string& certificateFile, const std::string& keyFile);
    void Stop();

    int port() const { return m_port; }
    // "http://127.0.0.1:<port>" (https with TLS).
    std::string baseUrl() const;
    std::string url(const std::string& pathAndQuery) const { return baseUrl() + pathAndQuery; }

    // Replies for a path (the target without the query). Several replies are used in turn; the
    // last one repeats. Without a script a path answers 404.
    void Script(const std::string& path, const ScriptedReply& reply);
    void Script(const std::string& path, const std::vector<ScriptedReply>& replies);
    // A reply made from the request itself; wins over a scripted list.
    void Handle(const std::string& path,
                std::function<ScriptedReply(const RecordedRequest&)> handler);

    // The envelope path. A command answers its scripted envelopes in turn (the last repeats)
    // as 200 replies, or a scripted raw reply; an unknown command an empty envelope.
    static const char* const kEnvelopePath;
    void ScriptCommand(const std::string& command, const envelope::EnvelopeResponseV1& reply);
    void ScriptCommand(const std::string& command,
                       const std::vector<envelope::EnvelopeResponseV1>& replies);
    void ScriptCommandRaw(const std::string& command, const ScriptedReply& reply);
    // A command answered by a function of its request envelope, called on the connection's
    // thread without the double's lock; wins over the scripts of the command.
    void HandleCommand(const std::string& command,
                       std::function<ScriptedReply(const envelope::EnvelopeRequestV1&)> handler);
    // The usual 200 reply carrying an envelope.
    static ScriptedReply EnvelopeReply(const envelope::EnvelopeResponseV1& envelope);

    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> requestsTo(const std::string& path) const;
    // The request envelopes received, in order, as parsed.
    std::vector<envelope::EnvelopeRequestV1> envelopes() const;
    std::vector<std::string> commands() const;
    // Waits until at least count requests have arrived; false on time-out.
    bool WaitForRequests(size_t count, int timeoutMs) const;
    void ClearRecords();
    int connectionsAccepted() const { return m_connections.load(); }
    // Bytes of reply bodies written so far, over all replies.
    uint64_t bodyBytesSent() const { return m_bodyBytesSent.load(); }

    // The byte at an offset of a generated resource.
    static unsigned char ByteAt(uint64_t offset);
    static void FillGenerated(uint64_t offset, unsigned char* out, size_t length);
    static std::string Generated(uint64_t offset, size_t length);

  private:
    struct Connection;
    void acceptLoop();
    void serve(std::shared_ptr<Connection> connection);
    bool readRequest(Connection& connection, RecordedRequest& request);
    ScriptedReply replyFor(const RecordedRequest& request);
    ScriptedReply envelopeReply(const RecordedRequest& request);
    // False when the connection is to close afterwards.
    bool sendReply(Connection& connection, const RecordedRequest& request,
                   const ScriptedReply& reply);
    // Sleeps unless the double stops first; false when it stopped.
    bool pause(int ms) const;

    int m_listen = -1;
    int m_port = 0;
    SSL_CTX* m_tls = nullptr;
    std::thread m_acceptor;
    std::atomic<bool> m_stopping{false};
    std::atomic<int> m_connections{0};
    std::atomic<uint64_t> m_bodyBytesSent{0};

    mutable std::mutex m_lock;
    mutable std::condition_variable m_changed;
    std::map<std::string, std::deque<ScriptedReply>> m_scripts;
    std::map<std::string, std::function<ScriptedReply(const RecordedRequest&)>> m_handlers;
    std::map<std::string, std::deque<envelope::EnvelopeResponseV1>> m_commands;
    std::map<std::string, ScriptedReply> m_rawCommands;
    std::map<std::string, std::function<ScriptedReply(const envelope::EnvelopeRequestV1&)>>
        m_commandHandlers;
    std::vector<RecordedRequest> m_requests;
    std::vector<envelope::EnvelopeRequestV1> m_envelopes;
    std::vector<std::shared_ptr<Connection>> m_open;
    std::vector<std::thread> m_workers;
};

// Percent-decoding of a form or query text into its fields.
std::map<std::string, std::string> DecodeFormText(const std::string& text);

}  // namespace transporttest
