// testutil_posix.cpp - the tests' view of a POSIX system: temporary directories, program runs
// through fork/exec with pipes (exact standard output and status), links, modes and flock.

#include "tests/support/testutil.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <stdexcept>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Gives the tests temporary directories, child processes, file modes, links and locks through
// direct POSIX calls. A program run forks, points the child's standard streams at pipes or a log
// file and calls execvp, while the parent collects what comes back and then the wait status.
// ProcessGroup adds a pipe on which its children block until the write end closes, so its calls go
// start, release, wait_all. Helpers for links, modes and owners report a refusal as false with the
// system's reason in *why.
TempDir::TempDir() {
    const char *base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/udtest-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    // mkdtemp overwrites the six X characters in place, so it needs a writable buffer ending in a
    // NUL.
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
    path = buf.data();
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload reports failure without a filesystem_error, which must not leave a
    // destructor.
    std::filesystem::remove_all(path, ec);
}

bool file_exists(const std::string &path) {
    return access(path.c_str(), F_OK) == 0;
}

RunResult run_program(const std::string &program, const std::vector<std::string> &args,
                      const std::string &cwd, const std::vector<std::string> &prefix) {
    std::vector<std::string> all(prefix);
    all.push_back(program);
    all.insert(all.end(), args.begin(), args.end());
    // These pointers refer into the strings of `all`, which must stay unchanged until execvp has
    // used them.
    std::vector<char *> argv;
    for (auto &a : all)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);

    int out_pipe[2], err_pipe[2];
    if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) throw std::runtime_error("pipe failed");
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        int in = open("/dev/null", O_RDONLY);
        dup2(in, 0);
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        close(out_pipe[0]);
        close(err_pipe[0]);
        // The directory changes in the child alone, before execvp, so a relative program path
        // containing a slash is resolved from `cwd`.
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
        execvp(argv[0], argv.data());
        // Reached only when execvp fails. _exit skips the exit handlers and stdio buffers copied
        // from the test program, which exit would run and flush a second time.
        _exit(127);
    }
    // The parent must give up its write ends, or the reads below would never see end of file.
    close(out_pipe[1]);
    close(err_pipe[1]);
    RunResult r;
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    int open_fds = 2;
    // Both pipes are served together: reading one to its end first could hang once the child
    // filled the other and blocked on it.
    while (open_fds > 0) {
        if (poll(fds, 2, -1) < 0) break;
        for (int i = 0; i < 2; ++i) {
            // A hangup may come without POLLIN, and the read is still needed to get the 0 that
            // closes the pipe. poll ignores entries whose descriptor is -1.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[4096];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                (i == 0 ? r.out : r.err).append(buf, size_t(n));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_fds;
            }
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // When a signal ended the program, status keeps its initial -1 and signal takes the number.
    if (WIFEXITED(status)) r.status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
    r.raw_out = r.out;
    r.raw_err = r.err;
    return r;
}

int run_program_to_file(const std::string &program, const std::vector<std::string> &args,
                        const std::string &cwd, const std::string &log) {
    std::vector<std::string> all = {program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &a : all)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        int in = open("/dev/null", O_RDONLY);
        // Opened before chdir, so a relative `log` is resolved from the test's own directory, not
        // from `cwd`.
        int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0) _exit(126);
        dup2(in, 0);
        dup2(out, 1);
        // Both streams share one open file and therefore one write position, so neither overwrites
        // the other.
        dup2(out, 2);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Close-on-exec: a program started from another group must not hold this one's gate shut.
ProcessGroup::ProcessGroup() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    gate[0] = fds[0];
    gate[1] = fds[1];
}

ProcessGroup::~ProcessGroup() {
    // wait_all closes the write end through release, which leaves only the read end to close here.
    wait_all();
    if (gate[0] >= 0) close(int(gate[0]));
}

void ProcessGroup::start(const std::vector<std::string> &argv) {
    std::fflush(stdout);
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        // A child keeping its own copy of the write end would wait for itself forever.
        close(int(gate[1]));
        char c;
        // Nothing is written to the gate, so only end of file lets the child go on; an interrupted
        // read returns -1 and is tried again.
        while (read(int(gate[0]), &c, 1) < 0) {
        } // returns 0 once every write end is closed
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        std::vector<char *> args;
        for (const std::string &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    processes.push_back(pid);
}

void ProcessGroup::release() {
    if (gate[1] >= 0) close(int(gate[1]));
    // The -1 makes a second release harmless. A program started after release finds the gate at
    // end of file and runs at once.
    gate[1] = -1;
}

std::vector<int> ProcessGroup::wait_all() {
    // Waiting with the gate still shut would block forever, since the children could not proceed
    // to exit.
    release();
    std::vector<int> codes;
    for (intptr_t pid : processes) {
        int status = 0;
        waitpid(pid_t(pid), &status, 0);
        codes.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    }
    // Forgets the reaped ids, so a later call, such as the destructor's, does not wait for them
    // again.
    processes.clear();
    return codes;
}

std::string this_program_path() {
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    // readlink adds no terminating NUL, so the string is built from the returned length.
    return n > 0 ? std::string(exe, size_t(n)) : std::string();
}

const bool SYSTEM_MATCHES_NAMES_IGNORING_CASE = false;

std::string native_path(const std::string &path) {
    std::string p = path;
    for (char &c : p)
        if (c == '\\') c = '/';
    return p;
}

std::string program_file_name(const std::string &stem) {
    return stem;
}

std::string system_reason(SystemReason reason) {
    switch (reason) {
    case REASON_DIRECTORY_OPENED:
        return "Is a directory";
    case REASON_NOT_FOUND:
    // POSIX has one error, ENOENT, for a missing file and for a missing directory on the way to
    // it.
    case REASON_PATH_NOT_FOUND:
        return "No such file or directory";
    case REASON_IO_ERROR:
        return "Input/output error";
    }
    return "";
}

bool make_symlink(const std::string &target, const std::string &link, std::string *why) {
    if (symlink(target.c_str(), link.c_str()) == 0) return true;
    *why = std::string("symlink: ") + std::strerror(errno);
    return false;
}

bool make_fifo(const std::string &path, std::string *why) {
    if (mkfifo(path.c_str(), 0600) == 0) return true;
    *why = std::string("mkfifo: ") + std::strerror(errno);
    return false;
}

bool set_mode(const std::string &path, unsigned mode, std::string *why) {
    if (chmod(path.c_str(), mode_t(mode)) == 0) return true;
    *why = std::string("chmod: ") + std::strerror(errno);
    return false;
}

unsigned get_mode(const std::string &path) {
    struct stat st;
    // The mask drops the file type: 0100644 becomes 0644. The failure value ~0u has bits outside
    // 07777, so it cannot be mistaken for a mode.
    return stat(path.c_str(), &st) == 0 ? unsigned(st.st_mode & 07777) : ~0u;
}

bool shut_directory(const std::string &dir, bool shut, std::string *why) {
    // Opening sets 0755 whatever the mode was before shutting. Root passes mode 0 regardless.
    return set_mode(dir, shut ? 0 : 0755, why);
}

bool flock_available(std::string *) {
    return true;
}

int flock_other(const std::string &path, bool exclusive) {
    int fd = open(path.c_str(), O_RDWR);
    // flock belongs to the open file, not the process, so this fresh open conflicts with a lock
    // held elsewhere in the same test. LOCK_NB makes a conflict return at once.
    if (fd >= 0 && flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

void flock_release(int handle) {
    if (handle >= 0) close(handle);
}

intptr_t hold_as_board_writer(const std::string &path) {
    return flock_other(path, true);
}

void release_board_writer(intptr_t handle) {
    flock_release(int(handle));
}

bool may_give_files_away(std::string *why) {
    if (geteuid() == 0) return true;
    *why = "only root may give a file to another owner";
    return false;
}

bool give_file_to(const std::string &path, unsigned uid, unsigned gid, std::string *why) {
    if (chown(path.c_str(), uid_t(uid), gid_t(gid)) == 0) return true;
    *why = std::string("chown: ") + std::strerror(errno);
    return false;
}

bool owner_of(const std::string &path, unsigned *uid, unsigned *gid) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return false;
    *uid = unsigned(st.st_uid);
    *gid = unsigned(st.st_gid);
    return true;
}

std::string tool_missing(const std::string &name) {
    std::string cmd = "command -v " + name + " >/dev/null 2>&1";
    // The shell's exit status alone answers the question; its output is discarded.
    return std::system(cmd.c_str()) == 0 ? std::string() : name + " is not installed";
}
