/*
 * Runs a small HTTP/1.1 server inside the test process, on loopback and with or without TLS, which
 * records requests and answers them from scripts or handlers. An accept thread gives each
 * connection its own worker, which reads a request, records it, picks a reply and sends it until
 * the connection has to close. Envelope requests are answered by command, other requests by path.
 * m_lock guards the records, scripts, handlers and open connections, while m_changed wakes those
 * waiting for requests and cuts pauses short on stopping. The server must be started before its
 * address is used, and Stop joins all its threads.
 */
#include "HttpServiceDouble.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "CloudSchema.h"

namespace transporttest {

const char* const HttpServiceDouble::kEnvelopePath = "/qzcloud/serviceD";

namespace {

// Applies both to a single line without an end and to the sum of a request's header lines.
const size_t kMaxHeaderBytes = 64 * 1024;
// 256 MiB. The announced length is checked against it before the body is read, so a wild length
// ends the connection instead of filling memory.
const size_t kMaxBodyBytes = 256u << 20;
const size_t kSendBlock = 256 * 1024;

// Used when a scripted reply brings no reason of its own. A status outside the list gets a neutral
// word, so the status line always has its third part.
std::string reasonFor(int status) {
    switch (status) {
        case 100:
            return "Continue";
        case 200:
            return "OK";
        case 204:
            return "No Content";
        case 206:
            return "Partial Content";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 307:
            return "Temporary Redirect";
        case 400:
            return "Bad Request";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 416:
            return "Range Not Satisfiable";
        case 500:
            return "Internal Server Error";
        case 503:
            return "Service Unavailable";
        default:
            return "Status";
    }
}

// Compares without regard to case, as HTTP header names require; it also serves for values such as
// "close" and "chunked". Equal sizes are checked first, so a mere prefix does not match.
bool sameName(const std::string& a, const std::string& b) {
    return a.size() == b.size() && strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

// Text of blanks and tabs alone gives an empty string. Otherwise " 12 " has its first kept
// character at 1 and its last at 2, which leaves "12".
std::string trim(const std::string& text) {
    size_t start = text.find_first_not_of(" \t");
    if (start == std::string::npos) {
        return std::string();
    }
    size_t end = text.find_last_not_of(" \t\r\n");
    return text.substr(start, end - start + 1);
}

// The result -1 marks a character that is no hex digit; percentDecode relies on it to leave
// malformed escapes alone.
int hexValue(char ch) {
    if (ch >= '0' && ch <= '9') {
        return ch - '0';
    }
    if (ch >= 'a' && ch <= 'f') {
        return ch - 'a' + 10;
    }
    if (ch >= 'A' && ch <= 'F') {
        return ch - 'A' + 10;
    }
    return -1;
}

// Turns "%41" into 4 * 16 + 1 = 65, the letter A, and a plus sign into a space. An incomplete or
// malformed escape such as "%4" or "%zz" is copied as it stands.
std::string percentDecode(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
                   hexValue(text[i + 2]) >= 0) {
            out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
            // Skips the two digits; the loop's own step then passes the percent sign's place.
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace

// Splits on the separators before decoding, so an encoded "&" or "=" stays part of its name or
// value. "a=1&b&&a=2" gives a = "2" and b = "": the later value wins, a name without "=" gets an
// empty value, and empty pairs are skipped.
std::map<std::string, std::string> DecodeFormText(const std::string& text) {
    std::map<std::string, std::string> fields;
    size_t position = 0;
    while (position < text.size()) {
        size_t end = text.find('&', position);
        std::string pair = text.substr(position, end == std::string::npos ? end : end - position);
        if (!pair.empty()) {
            size_t equals = pair.find('=');
            fields[percentDecode(pair.substr(0, equals))] =
                equals == std::string::npos ? std::string()
                                            : percentDecode(pair.substr(equals + 1));
        }
        if (end == std::string::npos) {
            break;
        }
        position = end + 1;
    }
    return fields;
}

// Gives the first match only. A missing header and an empty one both give an empty string;
// hasHeader tells them apart.
std::string RecordedRequest::header(const std::string& name) const {
    for (const auto& entry : headers) {
        if (sameName(entry.first, name)) {
            return entry.second;
        }
    }
    return std::string();
}

bool RecordedRequest::hasHeader(const std::string& name) const {
    return headerCount(name) > 0;
}

// Counts repeated headers one by one, so a test can notice a header sent twice.
int RecordedRequest::headerCount(const std::string& name) const {
    int count = 0;
    for (const auto& entry : headers) {
        count += sameName(entry.first, name);
    }
    return count;
}

// One accepted connection, shared between its worker and the list Stop goes through. The
// destructor frees the TLS state but does not close the descriptor; the worker does that under
// m_lock.
struct HttpServiceDouble::Connection {
    int fd = -1;
    SSL* ssl = nullptr;
    int number = 0;
    std::string pending;  // bytes read beyond the current request

    ~Connection() {
        if (ssl) {
            SSL_free(ssl);
        }
    }

    // Bytes read, 0 at the end of the stream or on an error.
    size_t readSome(char* buffer, size_t length) {
        if (ssl) {
            int n = SSL_read(ssl, buffer, static_cast<int>(length));
            return n > 0 ? static_cast<size_t>(n) : 0;
        }
        for (;;) {
            ssize_t n = ::recv(fd, buffer, length, 0);
            // A signal that interrupts the call is no end of stream, so the read is repeated.
            if (n < 0 && errno == EINTR) {
                continue;
            }
            return n > 0 ? static_cast<size_t>(n) : 0;
        }
    }

    // Repeats until everything is written, since one call may take only part of the data. A false
    // result means that the connection is no longer usable.
    bool writeAll(const char* data, size_t length) {
        while (length > 0) {
            if (ssl) {
                // At most 1 MiB goes into one call, which keeps the length within the int that
                // OpenSSL takes.
                int n = SSL_write(ssl, data, static_cast<int>(std::min<size_t>(length, 1 << 20)));
                if (n <= 0) {
                    return false;
                }
                data += n;
                length -= static_cast<size_t>(n);
                continue;
            }
            // The flag stops a vanished peer from raising SIGPIPE here. OpenSSL's own writes have
            // no such flag and depend on the signal being ignored in Start.
            ssize_t n = ::send(fd, data, length, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return false;
            }
            data += n;
            length -= static_cast<size_t>(n);
        }
        return true;
    }
    bool writeAll(const std::string& text) { return writeAll(text.data(), text.size()); }

    // Exactly length bytes (after what is pending), or false.
    bool readExactly(size_t length, std::string& out) {
        // Bytes read with the headers are used first, and anything read beyond length stays in
        // pending for the next request. A length of 0 succeeds at once without touching the
        // socket.
        while (pending.size() < length) {
            char buffer[64 * 1024];
            size_t n = readSome(buffer, sizeof buffer);
            if (n == 0) {
                return false;
            }
            pending.append(buffer, n);
        }
        out = pending.substr(0, length);
        pending.erase(0, length);
        return true;
    }

    // One line ending in CRLF (without it), or false.
    bool readLine(std::string& line, size_t limit) {
        for (;;) {
            // The search covers all of pending again after each read, so a line end split between
            // two reads is still found.
            size_t end = pending.find("\r\n");
            if (end != std::string::npos) {
                line = pending.substr(0, end);
                pending.erase(0, end + 2);
                return true;
            }
            // Checked only while no line end has been found, which bounds how much a peer can make
            // the double collect.
            if (pending.size() > limit) {
                return false;
            }
            char buffer[16 * 1024];
            size_t n = readSome(buffer, sizeof buffer);
            if (n == 0) {
                return false;
            }
            pending.append(buffer, n);
        }
    }
};

HttpServiceDouble::HttpServiceDouble() = default;

HttpServiceDouble::~HttpServiceDouble() {
    Stop();
}

void HttpServiceDouble::Start() {
    // A peer that goes away mid-reply must not end the test process.
    ::signal(SIGPIPE, SIG_IGN);
    // From here to the end of the function the order matters: the thread starts last, when the
    // listening socket, the port and the stop flag are all in place.
    m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listen < 0) {
        throw std::runtime_error("socket failed");
    }
    int yes = 1;
    ::setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose a free port, so several doubles can run side by side. The
    // chosen number is read back with getsockname after the bind.
    address.sin_port = 0;
    if (::bind(m_listen, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(m_listen, 128) != 0) {
        throw std::runtime_error("bind or listen failed");
    }
    socklen_t length = sizeof address;
    ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&address), &length);
    m_port = ntohs(address.sin_port);
    // Reset here so that a double which was stopped can be started again.
    m_stopping = false;
    m_acceptor = std::thread(&HttpServiceDouble::acceptLoop, this);
}

// Loads the certificate chain and key before calling Start, because the workers decide by m_tls
// whether to make a handshake and read it without the lock. baseUrl chooses its scheme by the same
// field.
void HttpServiceDouble::StartTls(const std::string& certificateFile, const std::string& keyFile) {
    m_tls = SSL_CTX_new(TLS_server_method());
    if (!m_tls || SSL_CTX_use_certificate_chain_file(m_tls, certificateFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(m_tls, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
        throw std::runtime_error("cannot load the test certificate " + certificateFile);
    }
    Start();
}

// Ends the threads in a fixed order: raise the flag, wake whoever is blocked, join the acceptor,
// then join the workers. A closed listening socket marks a double that is not running, so the
// destructor may follow an explicit Stop.
void HttpServiceDouble::Stop() {
    if (m_listen < 0) {
        return;
    }
    {
        std::lock_guard<std::mutex> hold(m_lock);
        // Set under the lock, so a thread in pause cannot check the flag and then miss the wake-up
        // that follows.
        m_stopping = true;
        for (auto& connection : m_open) {
            // A worker closes its descriptor and sets it to -1 under this same lock. Without the
            // check, the shutdown could hit a number the system has since given to something else.
            // Shutting down wakes a worker blocked in a read or write.
            if (connection->fd >= 0) {
                ::shutdown(connection->fd, SHUT_RDWR);
            }
        }
    }
    m_changed.notify_all();
    if (m_acceptor.joinable()) {
        // Once the acceptor is gone no worker can be added, so the swap below takes them all.
        m_acceptor.join();
    }
    std::vector<std::thread> workers;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        // The threads are moved out and joined without the lock, since each worker needs the lock
        // to close its connection; joining while holding it would deadlock.
        workers.swap(m_workers);
    }
    for (auto& worker : workers) {
        worker.join();
    }
    ::close(m_listen);
    m_listen = -1;
    // Releases the connections, and with them their TLS objects, before the context they were made
    // from.
    m_open.clear();
    if (m_tls) {
        SSL_CTX_free(m_tls);
        m_tls = nullptr;
    }
}

std::string HttpServiceDouble::baseUrl() const {
    return std::string(m_tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(m_port);
}

void HttpServiceDouble::acceptLoop() {
    while (!m_stopping) {
        pollfd entry{m_listen, POLLIN, 0};
        // Waits at most 50 ms at a time, so the flag is noticed soon without having to close the
        // listening socket under this thread.
        if (::poll(&entry, 1, 50) <= 0) {
            continue;
        }
        int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        // Small writes go out at once, which keeps dribbled pieces from being gathered into larger
        // ones.
        int yes = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
        auto connection = std::make_shared<Connection>();
        connection->fd = fd;
        // The number is copied into every request from this connection, so a test can tell a
        // reused connection from a new one.
        connection->number = ++m_connections;
        std::lock_guard<std::mutex> hold(m_lock);
        // The flag is checked again under the lock. If Stop has already gone through m_open, a
        // connection added now would not be shut down, and joining its worker could block.
        if (m_stopping) {
            ::close(fd);
            break;
        }
        m_open.push_back(connection);
        m_workers.emplace_back(&HttpServiceDouble::serve, this, connection);
    }
}

// Serves requests one after another until the peer leaves, a request cannot be read, the reply
// asks for closing or the double stops. The handshake is done here, so a slow one does not hold up
// other connections.
void HttpServiceDouble::serve(std::shared_ptr<Connection> connection) {
    bool ok = true;
    if (m_tls) {
        connection->ssl = SSL_new(m_tls);
        SSL_set_fd(connection->ssl, connection->fd);
        ok = SSL_accept(connection->ssl) == 1;
        if (!ok) {
            // A refused handshake leaves entries in this thread's OpenSSL error queue; they are
            // removed and the connection goes straight to closing.
            ERR_clear_error();
        }
    }
    while (ok && !m_stopping) {
        RecordedRequest request;
        request.connection = connection->number;
        request.tls = m_tls != nullptr;
        if (!readRequest(*connection, request)) {
            break;
        }
        {
            std::lock_guard<std::mutex> hold(m_lock);
            // Recorded before the reply is sent, so by the time a client has its answer the
            // request is already visible to the test.
            m_requests.push_back(request);
        }
        m_changed.notify_all();
        ScriptedReply reply = replyFor(request);
        if (!sendReply(*connection, request, reply)) {
            break;
        }
    }
    if (connection->ssl) {
        SSL_shutdown(connection->ssl);
    }
    // Closing and marking the descriptor form one step under the lock, which matches the check in
    // Stop.
    std::lock_guard<std::mutex> hold(m_lock);
    ::close(connection->fd);
    connection->fd = -1;
}

// Fills the request from the connection and returns false when the stream ends, a limit is passed
// or the request line is incomplete. The worker then closes without recording or answering.
bool HttpServiceDouble::readRequest(Connection& connection, RecordedRequest& request) {
    std::string line;
    if (!connection.readLine(line, kMaxHeaderBytes)) {
        return false;
    }
    size_t first = line.find(' ');
    // If no first space was found, first + 1 wraps to 0 and this search finds none either; the
    // check below rejects the line before any part is cut out.
    size_t second = line.find(' ', first + 1);
    if (first == std::string::npos || second == std::string::npos) {
        return false;
    }
    request.method = line.substr(0, first);
    request.target = line.substr(first + 1, second - first - 1);
    request.version = line.substr(second + 1);
    size_t question = request.target.find('?');
    request.path = request.target.substr(0, question);
    request.query =
        question == std::string::npos ? std::string() : request.target.substr(question + 1);
    request.queryFields = DecodeFormText(request.query);
    size_t headerBytes = 0;
    for (;;) {
        if (!connection.readLine(line, kMaxHeaderBytes)) {
            return false;
        }
        if (line.empty()) {
            break;
        }
        // Each line has its own limit, and this sum also bounds a long run of short lines.
        headerBytes += line.size();
        if (headerBytes > kMaxHeaderBytes) {
            return false;
        }
        size_t colon = line.find(':');
        if (colon == std::string::npos) {
            continue;
        }
        request.headers.emplace_back(line.substr(0, colon), trim(line.substr(colon + 1)));
    }
    // A client that asks this may hold back its body until it hears the interim reply, so the
    // reply has to go out before the body is read.
    if (sameName(request.header("Expect"), "100-continue")) {
        request.askedToContinue = true;
        if (!connection.writeAll("HTTP/1.1 100 Continue\r\n\r\n")) {
            return false;
        }
    }
    if (sameName(request.header("Transfer-Encoding"), "chunked")) {
        for (;;) {
            if (!connection.readLine(line, kMaxHeaderBytes)) {
                return false;
            }
            // The size is hexadecimal and reading stops at the first other character: "1a;name"
            // gives 26.
            size_t size = std::strtoul(line.c_str(), nullptr, 16);
            if (size == 0) {
                connection.readLine(line, kMaxHeaderBytes);  // the empty trailer line
                break;
            }
            std::string chunk;
            // The limit holds for the body as a whole, so many small chunks cannot pass it. The
            // last call takes the line end that follows each chunk's data.
            if (request.body.size() + size > kMaxBodyBytes ||
                !connection.readExactly(size, chunk) || !connection.readLine(line, 2)) {
                return false;
            }
            request.body += chunk;
        }
    } else if (request.hasHeader("Content-Length")) {
        size_t length = std::strtoull(request.header("Content-Length").c_str(), nullptr, 10);
        if (length > kMaxBodyBytes || !connection.readExactly(length, request.body)) {
            return false;
        }
    }
    // Form fields are decoded for other paths only; an envelope body is kept as raw bytes whatever
    // its content type says. Matching just the start of the type allows a charset after it.
    if (request.path != kEnvelopePath &&
        request.header("Content-Type").rfind("application/x-www-form-urlencoded", 0) == 0) {
        request.formFields = DecodeFormText(request.body);
    }
    return true;
}

void HttpServiceDouble::Script(const std::string& path, const ScriptedReply& reply) {
    Script(path, std::vector<ScriptedReply>{reply});
}

// Replaces whatever was scripted for the path. The replies are used in order and the last one then
// repeats.
void HttpServiceDouble::Script(const std::string& path, const std::vector<ScriptedReply>& replies) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_scripts[path] = std::deque<ScriptedReply>(replies.begin(), replies.end());
}

// A handler goes before any script for its path, and on the envelope path it also goes before all
// handling by command.
void HttpServiceDouble::Handle(const std::string& path,
                               std::function<ScriptedReply(const RecordedRequest&)> handler) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_handlers[path] = std::move(handler);
}

void HttpServiceDouble::ScriptCommand(const std::string& command,
                                      const envelope::EnvelopeResponseV1& reply) {
    ScriptCommand(command, std::vector<envelope::EnvelopeResponseV1>{reply});
}

void HttpServiceDouble::ScriptCommand(const std::string& command,
                                      const std::vector<envelope::EnvelopeResponseV1>& replies) {
    std::lock_guard<std::mutex> hold(m_lock);
    // Raw replies are looked up before scripted envelopes, so an old raw one would hide the new
    // script. ScriptCommandRaw removes the script in the same way, so the latest of the two calls
    // counts.
    m_rawCommands.erase(command);
    m_commands[command] = std::deque<envelope::EnvelopeResponseV1>(replies.begin(), replies.end());
}

void HttpServiceDouble::ScriptCommandRaw(const std::string& command, const ScriptedReply& reply) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_commands.erase(command);
    m_rawCommands[command] = reply;
}

// Chooses in this order: a handler for the path, the envelope handling, the path's script, and a
// 404 page for a path nobody scripted.
ScriptedReply HttpServiceDouble::replyFor(const RecordedRequest& request) {
    std::function<ScriptedReply(const RecordedRequest&)> handler;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        auto found = m_handlers.find(request.path);
        if (found != m_handlers.end()) {
            // The handler is copied and called after the lock is released. It can then take its
            // time or call the double's own methods, which would deadlock on m_lock otherwise.
            handler = found->second;
        } else if (request.path != kEnvelopePath) {
            auto script = m_scripts.find(request.path);
            if (script == m_scripts.end() || script->second.empty()) {
                ScriptedReply missing;
                missing.status = 404;
                missing.body = "<html><title>Not Found</title></html>";
                return missing;
            }
            ScriptedReply reply = script->second.front();
            // Keeps the last reply in the queue: a script of A and B answers A, B, B and so on.
            if (script->second.size() > 1) {
                script->second.pop_front();
            }
            return reply;
        }
    }
    if (handler) {
        return handler(request);
    }
    return envelopeReply(request);
}

// Records the parsed envelope, then answers from a command handler, a raw reply or a scripted
// envelope, in that order. A command with none of these gets an empty envelope, which lets a test
// send a command without scripting it.
ScriptedReply HttpServiceDouble::envelopeReply(const RecordedRequest& request) {
    envelope::EnvelopeRequestV1 parsed;
    QZSchema::ParseCloudMessage(request.body, &parsed);
    std::unique_lock<std::mutex> hold(m_lock);
    m_envelopes.push_back(parsed);
    auto handler = m_commandHandlers.find(parsed.command());
    if (handler != m_commandHandlers.end()) {
        auto answer = handler->second;
        // Released for the same reason as in replyFor: the handler may call back into the double.
        hold.unlock();
        return answer(parsed);
    }
    auto raw = m_rawCommands.find(parsed.command());
    if (raw != m_rawCommands.end()) {
        return raw->second;
    }
    envelope::EnvelopeResponseV1 answer;
    auto script = m_commands.find(parsed.command());
    if (script != m_commands.end() && !script->second.empty()) {
        answer = script->second.front();
        if (script->second.size() > 1) {
            script->second.pop_front();
        }
    }
    return EnvelopeReply(answer);
}

ScriptedReply HttpServiceDouble::EnvelopeReply(const envelope::EnvelopeResponseV1& envelope) {
    ScriptedReply reply;
    reply.headers.emplace_back("Content-Type", "application/octet-stream");
    // The partial form skips the check for required fields, so tests can send envelopes that are
    // deliberately incomplete.
    envelope.SerializePartialToString(&reply.body);
    return reply;
}

void HttpServiceDouble::HandleCommand(
    const std::string& command,
    std::function<ScriptedReply(const envelope::EnvelopeRequestV1&)> handler) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_commandHandlers[command] = std::move(handler);
}

// Waits for the given time and returns false if the double is stopping. The wait releases m_lock
// meanwhile, so other connections go on. m_changed is also signalled for each new request, but the
// condition looks only at the stop flag, so such a signal does not shorten the pause.
bool HttpServiceDouble::pause(int ms) const {
    if (ms <= 0) {
        return !m_stopping;
    }
    std::unique_lock<std::mutex> hold(m_lock);
    return !m_changed.wait_for(hold, std::chrono::milliseconds(ms),
                               [this] { return m_stopping.load(); });
}

// Returns whether the connection may serve another request. A scripted cut, a failed write or a
// stop during a pause gives false, and the worker then closes.
bool HttpServiceDouble::sendReply(Connection& connection, const RecordedRequest& request,
                                  const ScriptedReply& reply) {
    if (reply.cut == ScriptedReply::kCloseWithoutReply) {
        return false;
    }
    if (!pause(reply.delayMs)) {
        return false;
    }
    int status = reply.status;
    uint64_t total = reply.generated ? reply.generatedSize : reply.body.size();
    uint64_t offset = 0;
    uint64_t length = total;
    HeaderList headers;
    std::string range = request.header("Range");
    if (reply.ranges && status == 200) {
        headers.emplace_back("Accept-Ranges", "bytes");
    }
    // For 1000 bytes, "bytes=200-499" gives offset 200, length 300 and "bytes 200-499/1000", while
    // "bytes=900-" runs to 999 and has length 100.
    if (reply.ranges && status == 200 && range.rfind("bytes=", 0) == 0) {
        std::string rangeText = range.substr(6);
        size_t dash = rangeText.find('-');
        uint64_t from = std::strtoull(rangeText.c_str(), nullptr, 10);
        uint64_t to = dash == std::string::npos || dash + 1 == rangeText.size()
                          ? total - 1
                          : std::strtoull(rangeText.c_str() + dash + 1, nullptr, 10);
        // A start at or past the end gets 416 with no body, and the header tells the client the
        // full size. This also covers an empty body, for which total - 1 above has wrapped but is
        // not used.
        if (from >= total) {
            status = 416;
            headers.emplace_back("Content-Range", "bytes */" + std::to_string(total));
            length = 0;
        } else {
            // An end past the last byte is shortened to it, so asking for more than there is still
            // gives 206.
            to = std::min(to, total - 1);
            status = 206;
            offset = from;
            length = to - from + 1;
            headers.emplace_back("Content-Range", "bytes " + std::to_string(from) + "-" +
                                                      std::to_string(to) + "/" +
                                                      std::to_string(total));
        }
    }
    // These replies end after the headers. For HEAD the length header is still written with the
    // size a GET would get.
    bool bodyless = request.method == "HEAD" || status == 204 || status == 304 || status < 200;
    // Without a length the client can find the end of the body only by the connection closing, so
    // such a reply must not keep it open.
    bool keepAlive = !reply.closeConnection && reply.sendContentLength &&
                     reply.version == "HTTP/1.1" && request.version == "HTTP/1.1" &&
                     !sameName(request.header("Connection"), "close");

    std::string head = reply.version + " " + std::to_string(status) + " " +
                       (reply.reason.empty() ? reasonFor(status) : reply.reason) + "\r\n";
    if (reply.sendContentLength && status != 204 && status != 304) {
        head += "Content-Length: " + std::to_string(length) + "\r\n";
    }
    for (const auto& header : reply.headers) {
        head += header.first + ": " + header.second + "\r\n";
    }
    for (const auto& header : headers) {
        head += header.first + ": " + header.second + "\r\n";
    }
    // Written exactly as given, which lets a test send header lines that do not fit the name and
    // value form.
    for (const auto& line : reply.rawHeaderLines) {
        head += line + "\r\n";
    }
    for (const auto& cookie : reply.cookies) {
        head += "Set-Cookie: " + cookie + "\r\n";
    }
    if (!reply.location.empty()) {
        head += "Location: " + reply.location + "\r\n";
    }
    if (!keepAlive) {
        head += "Connection: close\r\n";
    }
    head += "\r\n";
    if (!connection.writeAll(head)) {
        return false;
    }
    if (reply.cut == ScriptedReply::kCloseAfterHeaders) {
        return false;
    }
    if (bodyless) {
        return keepAlive;
    }
    // The header has already promised the full length, so stopping earlier gives the client a body
    // that is too short. A cut beyond the end sends everything and still closes.
    uint64_t limit =
        reply.cut == ScriptedReply::kCloseMidBody ? std::min(reply.cutAfterBytes, length) : length;
    size_t block = reply.dribbleBytes ? reply.dribbleBytes : kSendBlock;
    // Holds one block, or the whole body if that is smaller, and at least one byte even for an
    // empty body.
    std::vector<unsigned char> buffer(std::min<uint64_t>(block, std::max<uint64_t>(limit, 1)));
    uint64_t sent = 0;
    while (sent < limit) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(buffer.size(), limit - sent));
        if (reply.generated) {
            // The position counts from the start of the whole body, so a range gets the same bytes
            // as that stretch of a full download.
            FillGenerated(offset + sent, buffer.data(), n);
        } else {
            std::memcpy(buffer.data(), reply.body.data() + offset + sent, n);
        }
        if (!connection.writeAll(reinterpret_cast<const char*>(buffer.data()), n)) {
            return false;
        }
        sent += n;
        m_bodyBytesSent += n;
        // No pause follows the last piece, so the reply ends as soon as its bytes are out.
        if (reply.dribbleMs > 0 && sent < limit && !pause(reply.dribbleMs)) {
            return false;
        }
    }
    return reply.cut == ScriptedReply::kCloseMidBody ? false : keepAlive;
}

std::vector<RecordedRequest> HttpServiceDouble::requests() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_requests;
}

std::vector<RecordedRequest> HttpServiceDouble::requestsTo(const std::string& path) const {
    std::vector<RecordedRequest> matching;
    // requests() takes the lock itself and returns a copy. Holding m_lock here as well would
    // deadlock, since the mutex is not recursive; commands() works the same way on envelopes().
    for (const auto& request : requests()) {
        if (request.path == path) {
            matching.push_back(request);
        }
    }
    return matching;
}

std::vector<envelope::EnvelopeRequestV1> HttpServiceDouble::envelopes() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_envelopes;
}

std::vector<std::string> HttpServiceDouble::commands() const {
    std::vector<std::string> names;
    for (const auto& envelope : envelopes()) {
        names.push_back(envelope.command());
    }
    return names;
}

// Returns true once at least count requests are recorded since the last clearing, or false when
// the time runs out. Each recorded request wakes the wait.
bool HttpServiceDouble::WaitForRequests(size_t count, int timeoutMs) const {
    std::unique_lock<std::mutex> hold(m_lock);
    return m_changed.wait_for(hold, std::chrono::milliseconds(timeoutMs),
                              [&] { return m_requests.size() >= count; });
}

// Clears only what was received; scripts and handlers stay in force.
void HttpServiceDouble::ClearRecords() {
    std::lock_guard<std::mutex> hold(m_lock);
    m_requests.clear();
    m_envelopes.clear();
}

// Offset 258 gives 258 * 31 + 1 * 7 = 8005, which is 69 in a byte.
unsigned char HttpServiceDouble::ByteAt(uint64_t offset) {
    // Every byte depends on every part of its offset, so a piece in the wrong place shows.
    return static_cast<unsigned char>(offset * 31 + (offset >> 8) * 7 + (offset >> 16) * 3 +
                                      (offset >> 24));
}

void HttpServiceDouble::FillGenerated(uint64_t offset, unsigned char* out, size_t length) {
    // Within a run of 256 offsets only the low byte changes, so each byte is the run's constant
    // plus 31 times its place in the run (the same value ByteAt gives, computed fast enough
    // that the double does not hold up a benchmark).
    static const struct Steps {
        unsigned char step[256];
        Steps() {
            for (int i = 0; i < 256; ++i) {
                step[i] = static_cast<unsigned char>(31 * i);
            }
        }
    } steps;
    size_t done = 0;
    while (done < length) {
        uint64_t at = offset + done;
        size_t inRun = static_cast<size_t>(at & 0xFF);
        // Stops at the end of the run or of the request, whichever is nearer: from offset 250, ten
        // bytes are made as 6 and then 4.
        size_t n = std::min<size_t>(256 - inRun, length - done);
        // Takes the value at the start of the run. For offset 258 that is ByteAt(256) = 7, and
        // step 2 adds 62, which gives the same 69 as ByteAt(258).
        unsigned char base = static_cast<unsigned char>(ByteAt(at - inRun));
        for (size_t i = 0; i < n; ++i) {
            out[done + i] = static_cast<unsigned char>(base + steps.step[inRun + i]);
        }
        done += n;
    }
}

// Gives a test the bytes to expect for any stretch of a generated body without keeping the whole
// body in memory.
std::string HttpServiceDouble::Generated(uint64_t offset, size_t length) {
    std::string bytes(length, '\0');
    FillGenerated(offset, reinterpret_cast<unsigned char*>(&bytes[0]), length);
    return bytes;
}

}  // namespace transporttest
