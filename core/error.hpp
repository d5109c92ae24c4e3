// The error of every core operation, and the number format used in messages.
#pragma once

#include <stdexcept>
#include <string>

namespace tessara {

class MesherError : public std::runtime_error {
public:
    enum class Kind { InvalidInput, DegenerateGeometry, MeshingFailed };

    MesherError(Kind kind, std::string message);

    static MesherError invalid_input(std::string message) {
        return {Kind::InvalidInput, std::move(message)};
    }
    static MesherError degenerate_geometry(std::string message) {
        return {Kind::DegenerateGeometry, std::move(message)};
    }
    static MesherError meshing_failed(std::string message) {
        return {Kind::MeshingFailed, std::move(message)};
    }

    Kind kind() const noexcept { return kind_; }
    // The message without its prefix; what() is the display text.
    const std::string& message() const noexcept { return message_; }

private:
    Kind kind_;
    std::string message_;
};

// Shortest decimal that reads back as the same double, never in exponent
// form, integral values without a fractional part; NaN, inf, -inf.
std::string format_number(double x);

// An estimated element count for a refusal message: the integer part in
// plain decimal, or "more than 1000000000000000000" beyond that (inf, NaN
// included), so an absurd request does not print a 300-digit number.
std::string format_count(double estimate);

}  // namespace tessara
