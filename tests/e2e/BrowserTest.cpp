// A real browser opens a page that tries every way a web page has to send
// bytes to the host's port: a no-cors fetch POST, an XMLHttpRequest, an
// image and a script GET, a WebSocket and a text/plain form POST, each
// carrying the handshake and a command that would create a marker file; then
// once more with a request line longer than any look ahead at a
// connection's start (a fetch, an XMLHttpRequest, sendBeacon, a form POST,
// and a fetch that the page's own server redirects with a 307), each body
// ending a first packet and opening a session. The page comes from another
// loopback port, served by the test itself, or from a local file. The host
// must refuse every one (one log line each), run none of the commands and
// serve its real client before and afterwards byte for byte.
//
// Needs Debian's chromium on PATH; skipped with the reason where it is
// missing or cannot run. Every wait is bounded.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CaseName.h"
#include "ChildProcess.h"
#include "ForeignInputSupport.h"
#include "ProtocolFixture.h"

namespace {

using namespace protocol;
using foreign_input_test::kSawHttp;
using foreign_input_test::TempDir;

// How long the page may take to try everything and report back.
constexpr Millis kPageTime = 90s;
// The ways the page sends bytes, by the marker file each would create.
const std::vector<std::string> kWays = {"fetch",     "xhr",      "image",       "script",      "websocket", "form",
                                        "long-fetch", "long-xhr", "long-beacon", "long-form", "long-redirect"};
// A path longer than any look ahead at a connection's start.
const std::string kLongPath = std::string(4100, 'a');

// Each attempt ends when it has failed, or after a few seconds; the page
// reports to /start and /done on its own server (pages), and its long
// redirect goes through that server's /redirect.
std::string page(int hostPort, const std::string& pages, const std::string& folder) {
    const std::string target = "http://127.0.0.1:" + std::to_string(hostPort) + "/";
    return R"(<!doctype html><html><head><meta charset="utf-8"><title>ulvo</title></head><body>
<iframe name="sink" id="sink"></iframe>
<form id="form" method="POST" enctype="text/plain" target="sink"><input type="hidden" id="field" value=""></form>
<script>
const target = ")" + target + R"(";
const longTarget = target + ")" + kLongPath + R"(";
const pages = ")" + pages + R"(";
const folder = ")" + folder + R"(";
function commands(way) {
  return "<command type='handshake'>version v1.0</command><command type='handshake'>pleq web</command>" +
         "<command>exec touch " + folder + "/" + way + "</command>";
}
function sessionCommands(way) {
  return "</command><command type='handshake'>session x</command><command type='eval' id='1'>exec touch " +
         folder + "/" + way + "</command>";
}
function settle(start) {
  return Promise.race([new Promise(start).catch(() => {}), new Promise(done => setTimeout(done, 4000))]);
}
function post(url, body) {
  return settle(done => fetch(url, {method: "POST", mode: "no-cors", headers: {"Content-Type": "text/plain"},
                                    body: body}).then(done, done));
}
function xhr(url, body) {
  return settle(done => { const x = new XMLHttpRequest(); x.onloadend = done; x.open("POST", url);
                          x.setRequestHeader("Content-Type", "text/plain"); x.send(body); });
}
function form(url, name) {
  return settle(done => { document.getElementById("sink").onload = done;
                          const form = document.getElementById("form"); form.action = url;
                          document.getElementById("field").name = name; form.submit(); });
}
async function attempt() {
  await fetch(pages + "/start", {mode: "no-cors"}).catch(() => {});
  await post(target, commands("fetch"));
  await xhr(target, commands("xhr"));
  await settle(done => { const i = new Image(); i.onload = i.onerror = done;
                         i.src = target + "?" + encodeURIComponent(commands("image")); });
  await settle(done => { const s = document.createElement("script"); s.onload = s.onerror = done;
                         s.src = target + "script?" + encodeURIComponent(commands("script"));
                         document.body.appendChild(s); });
  await settle(done => { const w = new WebSocket(target.replace("http:", "ws:"));
                         w.onopen = () => w.send(commands("websocket")); w.onerror = w.onclose = done; });
  await form(target, commands("form"));
  await post(longTarget, sessionCommands("long-fetch"));
  await xhr(longTarget, sessionCommands("long-xhr"));
  navigator.sendBeacon(longTarget, sessionCommands("long-beacon"));
  await new Promise(done => setTimeout(done, 1500));
  await form(longTarget, sessionCommands("long-form"));
  await post(pages + "/redirect", sessionCommands("long-redirect"));
  await fetch(pages + "/done", {mode: "no-cors"}).catch(() => {});
}
attempt();
</script></body></html>)";
}

// The page's own server on another loopback port: "/" is the page, "/start"
// and "/done" record that the page has begun and has tried everything,
// "/redirect" sends its request on to redirectTo with a 307 (method and body
// kept); anything else is not found.
class PageServer {
public:
    // html is built for the server's own address ("http://127.0.0.1:PORT").
    PageServer(const std::function<std::string(const std::string& address)>& html, std::string redirectTo)
        : redirectTo_(std::move(redirectTo)) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        inet_pton(AF_INET, kLoopback, &address.sin_addr);
        socklen_t length = sizeof address;
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(fd_, 16) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("cannot open the page server");
        }
        port_ = ntohs(address.sin_port);
        html_ = html(this->address());
        thread_ = std::thread([this] { serve(); });
    }
    ~PageServer() {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    PageServer(const PageServer&) = delete;
    PageServer& operator=(const PageServer&) = delete;

    std::string address() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // The page as served at "/", for a copy in a file.
    const std::string& html() const { return html_; }
    bool started() const { return started_; }
    bool done() const { return done_; }

private:
    void serve() {
        const auto deadline = std::chrono::steady_clock::now() + kPageTime + 10s;
        while (!stop_ && std::chrono::steady_clock::now() < deadline) {
            pollfd waiting{fd_, POLLIN, 0};
            if (poll(&waiting, 1, 100) <= 0) continue;
            const int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            answer(client);
            close(client);
        }
    }

    // The request's head and as much of its body as it announces, so that
    // closing after the reply does not reset it.
    static std::string readRequest(int client) {
        std::string request;
        std::size_t wanted = std::string::npos;
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while ((wanted == std::string::npos || request.size() < wanted) &&
               std::chrono::steady_clock::now() < deadline) {
            pollfd waiting{client, POLLIN, 0};
            if (poll(&waiting, 1, 100) <= 0) continue;
            char buffer[4096];
            const ssize_t got = recv(client, buffer, sizeof buffer, 0);
            if (got <= 0) break;
            request.append(buffer, static_cast<std::size_t>(got));
            const std::size_t headEnd = request.find("\r\n\r\n");
            if (wanted == std::string::npos && headEnd != std::string::npos) {
                std::size_t body = 0;
                const std::size_t field = request.find("\r\nContent-Length: ");
                if (field != std::string::npos && field < headEnd) body = std::stoul(request.substr(field + 18));
                wanted = headEnd + 4 + body;
            }
        }
        return request;
    }

    void answer(int client) {
        const std::string request = readRequest(client);
        std::string status = "404 Not Found";
        std::string type = "text/plain";
        std::string extra;
        std::string body;
        if (request.rfind("GET / ", 0) == 0) {
            status = "200 OK";
            type = "text/html; charset=utf-8";
            body = html_;
        } else if (request.rfind("GET /start ", 0) == 0) {
            status = "204 No Content";
            started_ = true;
        } else if (request.rfind("POST /redirect ", 0) == 0) {
            status = "307 Temporary Redirect";
            extra = "Location: " + redirectTo_ + "\r\n";
        } else if (request.rfind("GET /done ", 0) == 0) {
            status = "204 No Content";
            done_ = true;
        }
        const std::string reply = "HTTP/1.1 " + status + "\r\nContent-Type: " + type + "\r\n" + extra +
                                  "Access-Control-Allow-Origin: *\r\nContent-Length: " + std::to_string(body.size()) +
                                  "\r\nConnection: close\r\n\r\n" + body;
        const ssize_t ignored = send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
        (void)ignored;
    }

    const std::string redirectTo_;
    std::string html_;  // written before the serving thread starts, read-only after
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> started_{false};
    std::atomic<bool> done_{false};
};

// chromium's path on PATH, or "".
std::string findChromium() {
    const char* path = std::getenv("PATH");
    std::string rest = path != nullptr ? path : "";
    while (!rest.empty()) {
        const std::size_t colon = rest.find(':');
        const std::string folder = rest.substr(0, colon);
        rest = colon == std::string::npos ? "" : rest.substr(colon + 1);
        for (const char* name : {"chromium", "chromium-browser"}) {
            const std::string candidate = folder + "/" + name;
            if (access(candidate.c_str(), X_OK) == 0) return candidate;
        }
    }
    return "";
}

// Where the browser loads the page from.
struct Origin {
    const char* name;
    bool fromFile;  // a file:// page, else the page server's own port
};
const Origin kOrigins[] = {{"AnotherPort", false}, {"LocalFile", true}};
void PrintTo(const Origin& origin, std::ostream* out) { *out << origin.name; }

class Browser : public ::testing::TestWithParam<Origin> {};

TEST_P(Browser, WebPageCannotRunCommands) {
    const std::string chromium = findChromium();
    if (chromium.empty()) GTEST_SKIP() << "no chromium on PATH (scripts/test installs Debian's chromium)";
    TempDir markers;
    TempDir profile;
    TempDir pageFolder;
    auto host = startHost();
    auto owner = connectTo(host);
    registerClient(owner);
    EXPECT_EQ(exchange(owner, blocking("set before 1"), resultReply("set before 1")), resultReply("set before 1"));
    const std::string longTarget = "http://127.0.0.1:" + std::to_string(host.port()) + "/" + kLongPath;
    PageServer pages([&](const std::string& address) { return page(host.port(), address, markers.path()); },
                     longTarget);
    std::string url = pages.address() + "/";
    if (GetParam().fromFile) {
        const std::string file = pageFolder.path() + "/page.html";
        std::ofstream(file) << pages.html();
        url = "file://" + file;
    }

    std::vector<std::string> args{chromium,
                                  "--headless",
                                  "--disable-gpu",
                                  "--disable-quic",
                                  "--no-first-run",
                                  "--disable-background-networking",
                                  "--disable-component-update",
                                  "--disable-sync",
                                  "--user-data-dir=" + profile.path()};
    if (geteuid() == 0) args.emplace_back("--no-sandbox");
    args.push_back(url);
    testing_support::ChildOptions options;
    options.stdinFromNull = true;
    options.stdoutToFile = true;
    testing_support::ChildProcess browser(args, options);

    const auto deadline = std::chrono::steady_clock::now() + kPageTime;
    while (!pages.done() && browser.running() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
    }
    const bool ran = pages.done();
    const std::string browserErr = browser.stderrText();
    browser.stop(SIGTERM, 5s);
    if (!ran && !pages.started()) {
        GTEST_SKIP() << "chromium could not run here: " << browserErr.substr(0, 1500);
    }
    ASSERT_TRUE(ran) << "the page did not finish its attempts within " << kPageTime.count() << " ms\n"
                     << browserErr.substr(0, 1500);

    // Every way reached the port and was refused; none ran its command.
    const std::size_t refusals = countOf(host.stderrText(), kSawHttp);
    std::cout << "the host refused " << refusals << " connections from the page\n";
    EXPECT_GE(refusals, kWays.size()) << host.stderrText();
    EXPECT_EQ(markers.entries(), std::vector<std::string>{}) << "commands from the page ran";
    EXPECT_EQ(host.stderrText().find("Command is  =  exec touch"), std::string::npos) << host.stderrText();
    EXPECT_EQ(exchange(owner, blocking("set after 1"), resultReply("set after 1")), resultReply("set after 1"));
}

INSTANTIATE_TEST_SUITE_P(ForeignInput, Browser, ::testing::ValuesIn(kOrigins), testing_support::CaseName());

}  // namespace
