// Two interpreters on two threads serving clients at once: a server's
// connections outlive its close, so after the first thread's server closes
// and a second thread opens the next, both threads evaluate their clients'
// jobs at the same time. Each job's reply must hold exactly its own
// elements, in order: the reply under construction is each thread's own.
// A report from a third thread that evaluates nothing (a host's worker)
// still joins the job that asked for it.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "ServingHost.h"
#include "SessionScenario.h"
#include "ThreadingSupport.h"

namespace {

using namespace threading_test;

constexpr int kElements = 150;  // reported by each job
constexpr int kJobs = 12;       // sent by each client, all at once
constexpr int kClientsEach = 3;

ulvo::RawConnection openSession(int port, const std::string& name) {
    ulvo::RawConnection connection = session::connectTo(port);
    connection.send("<command type='handshake'>session " + name + "</command>");
    const std::string opening = connection.readUntil("\n", kReplyTimeout);
    EXPECT_EQ(opening.rfind("<session version='2.0' client='" + name + "'", 0), 0u) << opening;
    return connection;
}

using session_scenario::eval;

// The elements a job of client `tag` reports: tag0 ... tag149, as ints.
std::string reports(const std::string& tag) {
    return "for {set i 0} {$i < " + std::to_string(kElements) + "} {incr i} {qorsocketapi::result int " + tag +
           "$i $i}; set done " + tag;
}
std::string expectedElements(const std::string& tag) {
    std::string elements;
    for (int i = 0; i < kElements; ++i) {
        elements += "<element name='" + tag + std::to_string(i) + "' valtype='int'>" + std::to_string(i) +
                    "</element>";
    }
    return elements;
}

TEST(TwoInterpreters, EveryReplyHoldsExactlyItsOwnElements) {
    if (kSanitized) GTEST_SKIP() << "a stock tclsh cannot load a library built with a sanitizer";
    if (std::string(THREADING_TCLSH).empty()) GTEST_SKIP() << "tclsh was not found";
    embed_test::ServingHost host({THREADING_TCLSH, scriptFile("two_interpreters.tcl"), THREADING_PACKAGE_DIR}, {});

    std::vector<ulvo::RawConnection> first;
    for (int c = 0; c < kClientsEach; ++c) first.push_back(openSession(host.port, "a" + std::to_string(c)));
    first[0].send(eval("close", "second"));
    ASSERT_EQ(first[0].readUntil("\n", kReplyTimeout),
              "<result id='close' run='1' status='ok'><value>closed</value></result>\n");
    const std::string line = host.process.readLine(kReplyTimeout);
    const std::string prefix = "listening on 127.0.0.1:";
    ASSERT_EQ(line.rfind(prefix, 0), 0u) << line << host.process.stderrText();
    const int secondPort = std::stoi(line.substr(prefix.size()));
    std::vector<ulvo::RawConnection> second;
    for (int c = 0; c < kClientsEach; ++c) second.push_back(openSession(secondPort, "b" + std::to_string(c)));

    // Every client sends all its jobs at once, then reads their results in
    // its own thread, so that both interpreters evaluate together.
    std::vector<ulvo::RawConnection*> clients;
    std::vector<std::string> tags;
    for (int c = 0; c < kClientsEach; ++c) {
        clients.push_back(&first[static_cast<std::size_t>(c)]);
        tags.push_back("a" + std::to_string(c));
        clients.push_back(&second[static_cast<std::size_t>(c)]);
        tags.push_back("b" + std::to_string(c));
    }
    std::vector<std::string> faults(clients.size());
    std::vector<std::thread> readers;
    for (std::size_t k = 0; k < clients.size(); ++k) {
        std::string burst;
        for (int j = 0; j < kJobs; ++j) burst += eval(tags[k] + "-" + std::to_string(j), reports(tags[k]));
        clients[k]->send(burst);
    }
    for (std::size_t k = 0; k < clients.size(); ++k) {
        readers.emplace_back([&, k] {
            const std::string elements = expectedElements(tags[k]);
            for (int j = 0; j < kJobs; ++j) {
                const std::string got = clients[k]->readUntil("</result>\n", kReplyTimeout);
                const std::string id = tags[k] + "-" + std::to_string(j);
                const std::string head = "<result id='" + id + "' run='";
                const std::string tail = "' status='ok'>" + elements + "<value>" + tags[k] + "</value></result>\n";
                if (got.rfind(head, 0) != 0 || got.size() < tail.size() ||
                    got.compare(got.size() - tail.size(), tail.size(), tail) != 0) {
                    faults[k] = "job " + id + " got: " + got.substr(0, 300);
                    return;
                }
            }
        });
    }
    for (std::thread& reader : readers) reader.join();
    for (std::size_t k = 0; k < clients.size(); ++k) EXPECT_EQ(faults[k], "") << tags[k];

    // A report made by a thread that evaluates nothing joins the job that
    // waits for it.
    const std::string fromWorker = "thread::send $::worker {qorsocketapi::result str from worker}; set x 1";
    second[0].send(eval("w", fromWorker));
    const std::string got = second[0].readUntil("\n", kReplyTimeout);
    EXPECT_NE(got.find("<element name='from' valtype='str'>worker</element><value>1</value>"), std::string::npos)
        << got;
    EXPECT_TRUE(host.process.running()) << host.process.stderrText();
}

}  // namespace
