// The smallest stand-in for LiteSQL's exception class, used only when LiteSQL itself is not
// installed: the exception handler recognises this type and prints it with its stream output.
#pragma once

#include <exception>
#include <ostream>
#include <string>

namespace litesql {

class Except : public std::exception {
public:
    explicit Except(std::string message) : msg(std::move(message)) {}
    const char* what() const noexcept override { return msg.c_str(); }
    friend std::ostream& operator<<(std::ostream& os, const Except& e) { return os << e.msg; }

protected:
    std::string msg;
};

}  // namespace litesql
