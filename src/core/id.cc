/*
 * Builds an id from 16 random bytes, overwrites the version and variant bits, and prints the bytes
 * as hex with dashes.
 */
#include "core/id.h"

#include "core/error.h"

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <sys/random.h>

namespace korrin {

std::string generateId() {
    std::array<std::uint8_t, 16> bytes{};
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        // getrandom may deliver fewer bytes than asked, so each round fills only what remains.
        ssize_t n = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw Error(std::string("No secure random source: ") + std::strerror(errno));
        }
        filled += static_cast<std::size_t>(n);
    }
    // The high half becomes 4, so 0xAB turns into 0x4B; below, the top two bits become 10, so 0xFF
    // turns into 0xBF.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);

    static constexpr char hex[] = "0123456789abcdef";
    std::string id;
    id.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        id += hex[bytes[i] >> 4];
        id += hex[bytes[i] & 0x0F];
        if (i == 3 || i == 5 || i == 7 || i == 9) id += '-';
    }
    return id;
}

} // namespace korrin
