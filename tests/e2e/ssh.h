// An OpenSSH server of the test's own on 127.0.0.1, for the tests that run the relay over ssh as
// users do: a throwaway host key, a throwaway user key, a configuration of its own.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "tests/e2e/e2e.h"

template <class Base>
class WithSsh : public Base {
  protected:
    using Base::dir;
    using Base::home;
    using Base::Exists;
    using Base::Read;
    using Base::Sh;
    using Base::Spawn;
    using Base::WaitUntil;
    using Base::Write;

    int port = -1;
    std::string key, knownHosts;

    static int FreePort() {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        int port = -1;
        if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            getsockname(s, reinterpret_cast<sockaddr*>(&a), &n) == 0)
            port = ntohs(a.sin_port);
        close(s);
        return port;
    }
    static bool Answers(int port) {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        close(s);
        return ok;
    }

    // An OpenSSH server on 127.0.0.1 with a throwaway host key, taking only a throwaway user key,
    // with a configuration of its own (nothing of the machine's is read).
    void SetUp() override {
        if (!Exists("/usr/sbin/sshd")) GTEST_SKIP() << "no /usr/sbin/sshd (openssh-server; scripts/setup installs it)";
        Base::SetUp();
        if (this->HasFatalFailure()) return;
        key = dir + "/user_key";
        knownHosts = dir + "/known_hosts";
        const std::string hostKey = dir + "/host_key";
        ASSERT_EQ(Sh("ssh-keygen -q -t ed25519 -N '' -f " + hostKey + " && ssh-keygen -q -t ed25519 -N '' -f " + key +
                     " && cp " + key + ".pub " + dir + "/authorized_keys && echo ok"),
                  "ok\n");
        // As root, sshd wants its privilege separation directory, which its service would make.
        if (geteuid() == 0) mkdir("/run/sshd", 0755);
        port = FreePort();
        ASSERT_GT(port, 0);
        Write(knownHosts, "[127.0.0.1]:" + std::to_string(port) + " " + Read(hostKey + ".pub"));
        const std::string config = dir + "/sshd_config";
        Write(config, "ListenAddress 127.0.0.1:" + std::to_string(port) + "\nHostKey " + hostKey + "\nPidFile " + dir +
                          "/sshd.pid\nAuthorizedKeysFile " + dir +
                          "/authorized_keys\nAuthenticationMethods publickey\nPasswordAuthentication no\n"
                          "KbdInteractiveAuthentication no\nUsePAM no\nStrictModes no\nPermitRootLogin prohibit-password\n"
                          "PermitTTY yes\nX11Forwarding no\nAllowTcpForwarding no\nPrintMotd no\nLogLevel VERBOSE\n");
        Spawn({"/usr/sbin/sshd", "-D", "-e", "-f", config}, {}, dir + "/sshd.log");
        ASSERT_TRUE(WaitUntil([&] { return Answers(port); }, 10)) << Read(dir + "/sshd.log");
    }

    // The words after lqterm's own: "--", ssh to the server, and the remote command (run in the
    // test's HOME, where the session script is).
    std::vector<std::string> SshCommand(const std::string& remote) {
        return {"--", "ssh", "-e", "none", "-tt", "-p", std::to_string(port), "-F", "/dev/null", "-i", key,
                "-o", "IdentitiesOnly=yes", "-o", "BatchMode=yes", "-o", "UserKnownHostsFile=" + knownHosts,
                "-o", "StrictHostKeyChecking=yes", "-o", "LogLevel=ERROR", "127.0.0.1",
                "cd " + home + " && HOME=" + home + " XAUTHORITY=" + home + "/.Xauthority exec " + remote};
    }
};
