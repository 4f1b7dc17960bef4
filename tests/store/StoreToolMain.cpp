/*
 * The main of the tavrin-store tests and what they share; see StoreTool.h.
 * Argument: --store-tool=<the built tavrin-store>.
 */
#include "StoreTool.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

namespace storetest {

std::string g_storeTool;

Outcome RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env, const fs::path& cwd,
                   User user)
{
    Outcome run;
    // Output goes to files, so that a child that writes much never waits on a pipe.
    std::string outName = (fs::temp_directory_path() / "store-tool-out-XXXXXX").string();
    std::string errName = (fs::temp_directory_path() / "store-tool-err-XXXXXX").string();
    int outFd = mkstemp(&outName[0]);
    int errFd = mkstemp(&errName[0]);
    if (outFd >= 0)
        unlink(outName.c_str());
    if (errFd >= 0)
        unlink(errName.c_str());
    if (outFd < 0 || errFd < 0) {
        close(outFd);
        close(errFd);
        return run;
    }

    std::vector<std::string> environment;
    for (char** e = environ; *e; e++) {
        std::string entry = *e;
        std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const std::string& o : env)
            replaced = replaced || o.compare(0, name.size() + 1, name + "=") == 0;
        if (!replaced)
            environment.push_back(entry);
    }
    environment.insert(environment.end(), env.begin(), env.end());
    std::vector<char*> cargv, cenv;
    for (const std::string& a : argv)
        cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    for (const std::string& e : environment)
        cenv.push_back(const_cast<char*>(e.c_str()));
    cenv.push_back(nullptr);

    pid_t pid = fork();
    if (pid == 0) {
        int in = open("/dev/null", O_RDONLY);
        if (in < 0)
            _exit(127);
        if (user == User::kUnprivileged && geteuid() == 0 &&
            (setgroups(0, nullptr) != 0 || setgid(kUnprivilegedId) != 0 || setuid(kUnprivilegedId) != 0))
            _exit(127);
        if (chdir(cwd.c_str()) != 0)
            _exit(127);
        dup2(in, 0);
        dup2(outFd, 1);
        dup2(errFd, 2);
        execvpe(cargv[0], cargv.data(), cenv.data());
        _exit(127);
    }
    if (pid > 0) {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        run.started = true;
        run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        auto slurp = [](int fd) {
            std::string text;
            char chunk[65536];
            lseek(fd, 0, SEEK_SET);
            ssize_t n;
            while ((n = read(fd, chunk, sizeof chunk)) > 0)
                text.append(chunk, (size_t)n);
            return text;
        };
        run.out = slurp(outFd);
        run.err = slurp(errFd);
    }
    close(outFd);
    close(errFd);
    return run;
}

bool OnPath(const std::string& name)
{
    const char* path = getenv("PATH");
    std::istringstream dirs(path ? path : "");
    std::string dir;
    while (std::getline(dirs, dir, ':'))
        if (!dir.empty() && access((fs::path(dir) / name).c_str(), X_OK) == 0)
            return true;
    return false;
}

}  // namespace storetest

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    const char kOption[] = "--store-tool=";
    for (int i = 1; i < argc; i++)
        if (strncmp(argv[i], kOption, sizeof kOption - 1) == 0)
            storetest::g_storeTool = storetest::fs::absolute(argv[i] + sizeof kOption - 1).string();
    if (storetest::g_storeTool.empty()) {
        fprintf(stderr, "usage: %s --store-tool=<tavrin-store>\n", argv[0]);
        return 2;
    }
    return RUN_ALL_TESTS();
}
