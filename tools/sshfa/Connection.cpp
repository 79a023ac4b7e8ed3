#include "tools/sshfa/Connection.hpp"

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include "sshfileaccess/platform/i18n/i18n.hpp"
#include "tools/sshfa/Terminal.hpp"
#include "tools/sshfa/Trace.hpp"

namespace sshfa::cli {
namespace {

namespace ssh = foundation::sshclient;

std::string readFile(std::string const& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string decodeBase64(std::string_view text) {
  std::string out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char const c : text) {
    int value = 0;
    if (c >= 'A' && c <= 'Z') {
      value = c - 'A';
    } else if (c >= 'a' && c <= 'z') {
      value = c - 'a' + 26;
    } else if (c >= '0' && c <= '9') {
      value = c - '0' + 52;
    } else if (c == '+') {
      value = 62;
    } else if (c == '/') {
      value = 63;
    } else {
      continue;  // line breaks and padding
    }
    buffer = (buffer << 6) | static_cast<std::uint32_t>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buffer >> bits) & 0xFF);
    }
  }
  return out;
}

std::string readPasswordFromStdin() {
  std::string password;
  if (!std::getline(std::cin, password) && password.empty()) {
    throw std::runtime_error("--password-stdin: no password on standard input");
  }
  if (!password.empty() && password.back() == '\r') password.pop_back();
  return password;
}

std::vector<std::string> answerOnTerminal(std::string const& name, std::string const& instruction,
                                          std::vector<ssh::KeyboardInteractivePrompt> const& prompts) {
  if (!name.empty()) tellTerminal(name);
  if (!instruction.empty()) tellTerminal(instruction);
  std::vector<std::string> answers;
  answers.reserve(prompts.size());
  for (auto const& prompt : prompts) {
    auto answer = promptOnTerminal(prompt.text, prompt.echo);
    if (!answer) throw ssh::SSHError(ssh::SSHError::Kind::Authentication, "no answer on the terminal");
    answers.push_back(std::move(*answer));
  }
  return answers;
}

// "X", or "X out, Y in" where the directions differ.
std::string bothWays(std::string const& out, std::string const& in) {
  auto const known = [](std::string const& name) { return name.empty() ? std::string("?") : name; };
  return out == in ? known(out) : known(out) + " out, " + known(in) + " in";
}

}  // namespace

std::string describeAlgorithms(ssh::NegotiatedAlgorithms const& algorithms) {
  auto const known = [](std::string const& name) { return name.empty() ? std::string("?") : name; };
  return "kex " + known(algorithms.kex) + ", host key " + known(algorithms.hostKey) + ", cipher " +
         bothWays(algorithms.cipherOut, algorithms.cipherIn) + ", MAC " +
         bothWays(algorithms.macOut, algorithms.macIn) + ", compression " +
         bothWays(algorithms.compressionOut, algorithms.compressionIn);
}

bool isEncryptedKeyFile(std::string const& path) {
  std::string const text = readFile(path);
  if (text.find("ENCRYPTED") != std::string::npos) return true;
  std::string_view constexpr kBegin = "-----BEGIN OPENSSH PRIVATE KEY-----";
  std::string_view constexpr kEnd = "-----END OPENSSH PRIVATE KEY-----";
  auto const begin = text.find(kBegin);
  auto const end = text.find(kEnd);
  if (begin == std::string::npos || end == std::string::npos || end < begin) return false;
  std::string const blob =
      decodeBase64(std::string_view(text).substr(begin + kBegin.size(), end - begin - kBegin.size()));
  // "openssh-key-v1\0", then the cipher name as a uint32 length and bytes.
  std::string_view constexpr kMagic{"openssh-key-v1\0", 15};
  if (blob.size() < kMagic.size() + 4 || std::string_view(blob).substr(0, kMagic.size()) != kMagic) return false;
  std::size_t length = 0;
  for (std::size_t i = 0; i < 4; ++i) length = (length << 8) | static_cast<unsigned char>(blob[kMagic.size() + i]);
  std::size_t const start = kMagic.size() + 4;
  if (blob.size() < start + length) return false;
  return blob.compare(start, length, "none") != 0;
}

std::unique_ptr<nimbal::remoteaccess::sshfileaccess::FileAccess> connect(ConnectionSettings settings,
                                                                         ProgressRouter& progress) {
  if (auto const at = settings.host.rfind('@'); at != std::string::npos) {
    if (settings.user.empty()) settings.user = settings.host.substr(0, at);
    settings.host.erase(0, at + 1);
  }
  bool const mayAsk = !settings.batch && canPrompt();

  ssh::AuthMethods methods;
  if (!settings.identityFile.empty()) {
    ssh::IdentityFileAuth identity{settings.user, settings.identityFile, std::nullopt};
    if (mayAsk && isEncryptedKeyFile(settings.identityFile)) {
      identity.passphrase = promptOnTerminal("Enter passphrase for key '" + settings.identityFile + "': ", false);
    }
    methods.emplace_back(std::move(identity));
  }
  if (settings.agent) methods.emplace_back(ssh::AgentAuth{settings.user, std::nullopt});
  if (settings.passwordFromStdin) methods.emplace_back(ssh::PasswordAuth{settings.user, readPasswordFromStdin()});
  if (methods.empty()) {
    if (char const* socket = std::getenv("SSH_AUTH_SOCK"); socket != nullptr && *socket != '\0') {
      methods.emplace_back(ssh::AgentAuth{settings.user, std::nullopt});
    }
    methods.emplace_back(ssh::IdentityFileAuth{settings.user, {}, std::nullopt});
  }
  if (mayAsk) methods.emplace_back(ssh::KeyboardInteractiveAuth{settings.user, answerOnTerminal});

  ssh::SSHClientOptions options;
  if (!settings.knownHostsFile.empty()) options.knownHostsFiles = {settings.knownHostsFile};
  options.hostKeyPolicy = settings.acceptNewHostKey ? ssh::HostKeyPolicy::AcceptNew : ssh::HostKeyPolicy::Strict;
  if (settings.keepalive) options.keepaliveInterval = *settings.keepalive;
  options.compression = settings.compression;
  if (settings.connectTimeout.count() > 0) options.connectTimeout = settings.connectTimeout;
  options.readSshConfig = settings.readSshConfig;
  options.sshConfigFile = settings.sshConfigFile;
  options.proxyJump = settings.proxyJump;
  options.progress = progress.callback();

  auto client = std::make_unique<ssh::SSHClient>(fl::i18n::utf8_to_ustring(settings.host), settings.port,
                                                 std::move(methods), std::move(options));
  if (settings.verbose) {
    trace("negotiated " + describeAlgorithms(client->negotiatedAlgorithms()));
    if (!client->shellAvailable()) trace("the server allows SFTP only: no shell to run commands");
  }
  return std::make_unique<nimbal::remoteaccess::sshfileaccess::FileAccess>(std::move(client));
}

}  // namespace sshfa::cli
