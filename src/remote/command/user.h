// The shell line that creates or deletes the database's OS user. A password is never part of
// the line: it reaches chpasswd on standard input.
#pragma once

#include <string>

namespace zuvak::command {

// Lines the "add" line prints for what it made, so that exactly that can be undone.
inline constexpr const char* kGroupCreated = "group created";
inline constexpr const char* kUserCreated = "user created";

struct UserCmdConfig {
  std::string Action;  // "add" or "del"
  std::string Username;
  std::string Group;  // "add": empty means the user name
  std::string Home;
  std::string Password;
  std::string Shell;  // empty: /bin/bash
  bool Sudoer = false;
};

class UserCmd {
 public:
  const std::string& String() const { return cmd_; }
  const UserCmdConfig& Config() const { return config_; }
  // What the line expects on standard input ("user:password\n" for chpasswd); empty when nothing.
  const std::string& Stdin() const { return stdin_; }

 private:
  friend UserCmd NewUserCmd(UserCmdConfig config);
  UserCmdConfig config_;
  std::string cmd_;
  std::string stdin_;
};

// "add" leaves an existing user as it is: no password, no sudoers file. Unknown actions give an
// empty line.
UserCmd NewUserCmd(UserCmdConfig config);

}  // namespace zuvak::command
