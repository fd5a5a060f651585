#pragma once
// `murmory account [sign-in <email> | verify <email> | confirm | sign-out | delete]`: the Murmory
// Cloud account of the running application, in place of an account screen. Plain `account` tells
// whether and as whom it is signed in. The e-mailed code of `verify` is the first line of standard
// input, never an argument, and is never printed or logged; it goes to the running application over
// the control socket, which only this user can reach.
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace murmory::app {

// `arguments` are the words after "account"; `ask` sends one request line to the running
// application and returns the exit status of its answer. Exit status 1 for wrong words or no code.
int runAccountCommand(const std::vector<std::string>& arguments, std::FILE* in, std::FILE* err,
                      const std::function<int(const std::string& line)>& ask);

}  // namespace murmory::app
