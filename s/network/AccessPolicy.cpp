/*
 * Turns the text of an allow-list and a user list into values, then decides from them whether a
 * connection is accepted. The descriptor form of decide() reads both ends of the socket and passes
 * them to the address form, which sends local clients to a check of the socket's owner and the
 * rest to a check of the address. Facts about the machine come through the Probes passed in, and
 * the decision carries a reason in words. Nothing is kept between calls, so the caller holds the
 * parsed Policy.
 */
#include "network/AccessPolicy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace QorSocketApi {
namespace access {
namespace {

constexpr char kAny[] = "any";

bool allDigits(const std::string& text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The prefix length in text, or -1 when it is not a number from 0 to most.
int prefixLengthOf(const std::string& text, int most) {
    // The limit of three digits keeps the value within an int before atoi sees it.
    if (!allDigits(text) || text.size() > 3) return -1;
    const int value = std::atoi(text.c_str());
    return value <= most ? value : -1;
}

// Bits count from the most significant bit of the first byte, as prefix lengths do: bit 9 is in
// byte 1, shifted down by 6.
bool bitSet(const std::array<unsigned char, 16>& bytes, int bit) { return (bytes[bit / 8] >> (7 - bit % 8)) & 1; }

std::string networkText(const Network& network) {
    IpEndpoint endpoint;
    endpoint.family = network.family;
    endpoint.bytes = network.bytes;
    return endpoint.addressText() + "/" + std::to_string(network.prefixLength);
}

std::optional<Network> parseNetwork(const std::string& entry, std::string* error) {
    const std::size_t slash = entry.find('/');
    // Without a slash, find gives npos and substr takes the whole entry.
    const std::string address = entry.substr(0, slash);
    Network network;
    int most = 32;
    if (inet_pton(AF_INET, address.c_str(), network.bytes.data()) == 1) {
        network.family = AF_INET;
    } else if (inet_pton(AF_INET6, address.c_str(), network.bytes.data()) == 1) {
        network.family = AF_INET6;
        most = 128;
    } else {
        *error = "'" + entry + "' is not an IPv4 or IPv6 address or CIDR block";
        return std::nullopt;
    }
    // A bare address is a block of one: all 32 or 128 bits must match.
    network.prefixLength = most;
    if (slash != std::string::npos) {
        network.prefixLength = prefixLengthOf(entry.substr(slash + 1), most);
        if (network.prefixLength < 0) {
            *error = "'" + entry + "' has a bad prefix length (from 0 to " + std::to_string(most) + ")";
            return std::nullopt;
        }
    }
    for (int bit = network.prefixLength; bit < most; ++bit) {
        if (!bitSet(network.bytes, bit)) continue;
        Network block = network;
        for (int clear = network.prefixLength; clear < most; ++clear) {
            block.bytes[clear / 8] = static_cast<unsigned char>(block.bytes[clear / 8] & ~(0x80 >> (clear % 8)));
        }
        *error = "'" + entry + "' has address bits set beyond its prefix (the block is " + networkText(block) + ")";
        return std::nullopt;
    }
    // Clients reached over a dual-stack socket are judged by their IPv4
    // address, so an IPv4-mapped block is held as the IPv4 block it names.
    static const unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (network.family == AF_INET6 && network.prefixLength >= 96 &&
        std::memcmp(network.bytes.data(), kMappedPrefix, sizeof kMappedPrefix) == 0) {
        network.family = AF_INET;
        std::memmove(network.bytes.data(), network.bytes.data() + 12, 4);
        std::fill(network.bytes.begin() + 4, network.bytes.end(), 0);
        network.prefixLength -= 96;
    }
    return network;
}

// The number is always given; the name is added only when the user database has one. It points
// into the local buffer, so it is copied into the text here.
std::string userText(uid_t uid) {
    std::string text = "user " + std::to_string(uid);
    passwd entry{};
    passwd* found = nullptr;
    char buffer[4096];
    if (getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr) {
        text += std::string(" (") + found->pw_name + ")";
    }
    return text;
}

Decision refused(std::string reason, std::optional<uid_t> uid = std::nullopt) { return {false, std::move(reason), uid}; }
Decision allowed(std::string reason, std::optional<uid_t> uid = std::nullopt) { return {true, std::move(reason), uid}; }

// A client on this machine: its socket's owner decides.
Decision decideLocal(const Policy& policy, const IpEndpoint& local, const IpEndpoint& peer, const Probes& probes) {
    const SocketOwner owner = probes.socketOwner(local, peer);
    // With no owner found there is no uid to report, so the decision leaves it unset.
    if (!owner.found) return refused("the owner of its socket cannot be found (" + owner.error + ")");
    // Checked before the list, so the host's own user need not appear in it.
    if (owner.uid == probes.hostUser) return allowed("its socket belongs to the host's own user", owner.uid);
    if (std::find(policy.users.begin(), policy.users.end(), owner.uid) != policy.users.end()) {
        return allowed("its socket belongs to " + userText(owner.uid) + ", who is allowed", owner.uid);
    }
    return refused("its socket belongs to " + userText(owner.uid) + ", who is not allowed", owner.uid);
}

// A client from elsewhere: its address decides.
Decision decideRemote(const Policy& policy, const IpEndpoint& peer) {
    // An unset list and an empty one differ: unset accepts everyone here, while an empty one
    // passes through the loop and ends in the refusal.
    if (!policy.networks) return allowed("no allow-list is set");
    if (policy.networks->any) return allowed("the allow-list accepts any address");
    for (const Network& network : policy.networks->networks) {
        if (network.contains(peer)) return allowed("its address is in " + networkText(network));
    }
    return refused("its address " + peer.addressText() + " is not on the allow-list");
}

}  // namespace

// Compares only the first prefixLength bits, so a length of 0 matches every address of the same
// family and none of the other.
bool Network::contains(const IpEndpoint& address) const {
    if (address.family != family) return false;
    for (int bit = 0; bit < prefixLength; ++bit) {
        if (bitSet(bytes, bit) != bitSet(address.bytes, bit)) return false;
    }
    return true;
}

std::optional<NetworkList> parseNetworks(const std::vector<std::string>& entries, std::string* error) {
    NetworkList list;
    std::string unused;
    // Lets the code below write its message without checking for a caller that wants none.
    if (error == nullptr) error = &unused;
    for (const std::string& entry : entries) {
        if (entry.empty()) {
            *error = "an entry of the allow-list is empty";
            return std::nullopt;
        }
        if (entry == kAny) {
            list.any = true;
            continue;
        }
        std::optional<Network> network = parseNetwork(entry, error);
        if (!network) return std::nullopt;
        list.networks.push_back(*network);
    }
    // Tested after the loop, so a malformed entry is reported first. The size counts entries, so
    // "any" given twice is refused as well.
    if (list.any && entries.size() > 1) {
        *error = "'any' stands alone in an allow-list: it already accepts every address";
        return std::nullopt;
    }
    return list;
}

std::optional<std::vector<uid_t>> parseUsers(const std::vector<std::string>& entries, std::string* error) {
    std::vector<uid_t> users;
    std::string unused;
    if (error == nullptr) error = &unused;
    for (const std::string& entry : entries) {
        if (entry.empty()) {
            *error = "an entry of the user list is empty";
            return std::nullopt;
        }
        // Text made only of digits is taken as an id and is never looked up as a name.
        if (allDigits(entry)) {
            // strtoull reports overflow through errno but leaves it alone on success, so an old
            // value must be cleared first.
            errno = 0;
            const unsigned long long uid = std::strtoull(entry.c_str(), nullptr, 10);
            // (uid_t) -1 means "no user" to the system calls.
            if (errno != 0 || uid >= static_cast<uid_t>(-1)) {
                *error = "'" + entry + "' is not a valid user id";
                return std::nullopt;
            }
            users.push_back(static_cast<uid_t>(uid));
            continue;
        }
        passwd record{};
        passwd* found = nullptr;
        std::vector<char> buffer(16384);
        const int status = getpwnam_r(entry.c_str(), &record, buffer.data(), buffer.size(), &found);
        if (status != 0 || found == nullptr) {
            *error = "unknown user '" + entry + "'";
            return std::nullopt;
        }
        // Only the number is kept, because the record's strings live in the buffer, which ends
        // with this pass.
        users.push_back(found->pw_uid);
    }
    return users;
}

Probes systemProbes() {
    Probes probes;
    // The lookups keep the defaults from Probes; the user is read once, so a later change of
    // effective uid needs a new Probes.
    probes.hostUser = geteuid();
    return probes;
}

Decision decide(const Policy& policy, const IpEndpoint& local, const IpEndpoint& peer, const Probes& probes) {
    // A client that reaches one of the machine's own non-loopback addresses
    // runs on this machine just the same: its owner decides, as on loopback.
    if (peer.isLoopback() || probes.isOwnAddress(peer)) return decideLocal(policy, local, peer, probes);
    return decideRemote(policy, peer);
}

Decision decide(const Policy& policy, int acceptedDescriptor, const Probes& probes) {
    const std::optional<ConnectionEnds> ends = probes.connectionEnds(acceptedDescriptor);
    if (!ends) return refused("the addresses of the connection cannot be read");
    return decide(policy, ends->local, ends->peer, probes);
}

}  // namespace access
}  // namespace QorSocketApi
