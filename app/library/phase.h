#pragma once

// What the library can do right now, as the window's model publishes it and the presentation rules read
// it, with the one payload three of the cases carry (the sign-in code, the product being installed, the
// blocking message). Update All installs several products at once: its phase names them all. A plain
// value: any thread may build, copy and read it.

#include <algorithm>
#include <string>
#include <vector>

namespace halvex::app {

class Phase {
  public:
    enum class Kind { loading, signedOut, authorizing, updating, blocked, ready };

    Phase() = default;

    static Phase loading() { return Phase(Kind::loading, {}); }
    static Phase signedOut() { return Phase(Kind::signedOut, {}); }
    static Phase authorizing(std::string userCode) { return Phase(Kind::authorizing, std::move(userCode)); }
    static Phase updating(std::string productID) { return updating(std::vector{std::move(productID)}); }
    // The products whose installations run side by side (Update All); the payload is the first.
    static Phase updating(std::vector<std::string> productIDs) {
        Phase phase(Kind::updating, productIDs.empty() ? std::string() : productIDs.front());
        phase.updating_ = std::move(productIDs);
        return phase;
    }
    static Phase blocked(std::string message) { return Phase(Kind::blocked, std::move(message)); }
    static Phase ready() { return Phase(Kind::ready, {}); }

    Kind kind() const { return kind_; }
    // The user code, the product identifier or the message; empty for the other cases.
    const std::string& payload() const { return payload_; }
    bool is(Kind kind) const { return kind_ == kind; }
    // Whether `productID` is a product being installed.
    bool isUpdating(const std::string& productID) const {
        return kind_ == Kind::updating &&
               std::find(updating_.begin(), updating_.end(), productID) != updating_.end();
    }
    // The products being installed; empty for the other cases.
    const std::vector<std::string>& updatingProducts() const { return updating_; }
    // "loading", "signedOut", "authorizing", "updating", "blocked" or "ready".
    std::string name() const;

    bool operator==(const Phase&) const = default;

  private:
    Phase(Kind kind, std::string payload) : kind_(kind), payload_(std::move(payload)) {}

    Kind kind_ = Kind::loading;
    std::string payload_;
    std::vector<std::string> updating_;
};

}  // namespace halvex::app
