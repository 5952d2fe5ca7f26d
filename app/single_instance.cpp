#include "app/single_instance.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QStandardPaths>

#ifdef _WIN32
#include <QWinEventNotifier>
#include <windows.h>
#else
#include <QSocketNotifier>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>
#endif

namespace zandrel {

namespace {

#ifdef _WIN32
// The Local namespace keeps the names in the user's own logon session; the user's name keeps apart two users
// that share one session (a program started as another user).
QString object_name(const QString& key, const char* what) {
    return QStringLiteral("Local\\zandrel-%1-%2-%3")
        .arg(qEnvironmentVariable("USERNAME"), key, QString::fromLatin1(what));
}
#else
constexpr int ANSWER_WAIT_MS = 2000;

// A full path in the user's own runtime folder: a name in the shared temporary folder could be taken by
// another user first.
QString server_name(const QString& folder, const QString& key) {
    return QDir(folder).filePath(QStringLiteral("zandrel-%1.socket").arg(key));
}

// False when the path does not fit a socket address.
bool socket_address(const QByteArray& path, sockaddr_un& address) {
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    if (path.isEmpty() || static_cast<std::size_t>(path.size()) >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, path.constData(), static_cast<std::size_t>(path.size()));
    return true;
}

// The socket appears under its name only once it is the user's alone: it is bound under a name of
// this process's own, narrowed, then renamed into place.
int listen_privately(const QByteArray& path) {
    const QByteArray unfinished = path + ".new-" + QByteArray::number(static_cast<qint64>(getpid()));
    sockaddr_un address{};
    if (!socket_address(unfinished, address))
        return -1;
    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listener < 0)
        return -1;
    unlink(unfinished.constData());
    const bool ready = bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                       chmod(unfinished.constData(), S_IRUSR | S_IWUSR) == 0 && listen(listener, 16) == 0 &&
                       rename(unfinished.constData(), path.constData()) == 0;
    if (!ready) {
        unlink(unfinished.constData());
        close(listener);
        return -1;
    }
    return listener;
}
#endif

} // namespace

#ifdef _WIN32

SingleInstance::SingleInstance(const QString&, const QString& key)
    : mutex_name(object_name(key, "instance"))
    , event_name(object_name(key, "raise")) {}

SingleInstance::~SingleInstance() {
    delete notifier;
    if (event)
        CloseHandle(event);
    // The mutex goes with the last handle; a crashed first instance loses it the same way, so no start
    // ever finds a stale one.
    if (mutex)
        CloseHandle(mutex);
}

bool SingleInstance::claim() {
    HANDLE created = CreateMutexW(nullptr, FALSE, reinterpret_cast<LPCWSTR>(mutex_name.utf16()));
    const DWORD error = GetLastError();
    if (created && error == ERROR_ALREADY_EXISTS) {
        CloseHandle(created);
        return false;
    }
    // The mutex is there but not ours to open: a first instance with other rights holds it.
    if (!created && error == ERROR_ACCESS_DENIED)
        return false;
    // Where no mutex can be made at all, the program still runs, only without the guard.
    mutex = created;
    // Auto-reset: each later start raises the window once.
    event = CreateEventW(nullptr, FALSE, FALSE, reinterpret_cast<LPCWSTR>(event_name.utf16()));
    if (event) {
        notifier = new QWinEventNotifier(event);
        connect(notifier, &QWinEventNotifier::activated, this, [this] { emit another_start(); });
    }
    return true;
}

bool SingleInstance::call_first() {
    HANDLE first = OpenEventW(EVENT_MODIFY_STATE, FALSE, reinterpret_cast<LPCWSTR>(event_name.utf16()));
    if (!first)
        return false;
    // Windows lets a process bring itself to the front only while the user works with it, or with the
    // leave of the process that does: this start was the user's last action.
    AllowSetForegroundWindow(ASFW_ANY);
    const bool set = SetEvent(first);
    CloseHandle(first);
    return set;
}

#else

SingleInstance::SingleInstance(const QString& folder, const QString& key)
    : socket_name(server_name(folder, key))
    , lock(QDir(folder).filePath(QStringLiteral("zandrel-%1.lock").arg(key))) {
    // A lock whose process is gone is taken over; a live one never goes stale by age.
    lock.setStaleLockTime(0);
}

SingleInstance::~SingleInstance() {
    delete notifier;
    if (listener >= 0) {
        close(listener);
        unlink(QFile::encodeName(socket_name).constData());
    }
}

bool SingleInstance::claim() {
    if (!lock.tryLock(0))
        return false;
    // A socket left by a crashed first instance is in the way of a new one. Without a socket the program
    // still runs, only later starts cannot call it to the front.
    const QByteArray path = QFile::encodeName(socket_name);
    unlink(path.constData());
    listener = listen_privately(path);
    if (listener >= 0) {
        notifier = new QSocketNotifier(listener, QSocketNotifier::Read, this);
        connect(notifier, &QSocketNotifier::activated, this, &SingleInstance::answer_callers);
    }
    return true;
}

// Each call is one request to come to the front; what the caller writes is not needed.
void SingleInstance::answer_callers() {
    for (;;) {
        const int caller = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (caller < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            return;
        }
        close(caller);
        emit another_start();
    }
}

bool SingleInstance::call_first() {
    sockaddr_un address{};
    if (!socket_address(QFile::encodeName(socket_name), address))
        return false;
    const int socket_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket_fd < 0)
        return false;
    // Bounds the connect too: a first instance that hangs has a full queue, and this start must end.
    timeval limit{ANSWER_WAIT_MS / 1000, (ANSWER_WAIT_MS % 1000) * 1000};
    setsockopt(socket_fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    int connected;
    do
        connected = ::connect(socket_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    while (connected != 0 && errno == EINTR);
    if (connected == 0) {
        // The first may have taken the call and closed already: no SIGPIPE for that.
        static const char request[] = "raise\n";
        send(socket_fd, request, sizeof request - 1, MSG_NOSIGNAL);
    }
    close(socket_fd);
    return connected == 0;
}

#endif

QString SingleInstance::runtime_folder() {
    QString folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (folder.isEmpty())
        folder = QDir::tempPath();
    return folder;
}

QString SingleInstance::display_key() {
#ifdef _WIN32
    // The logon session is the display, and its namespace already keeps the names apart.
    const QString display = QGuiApplication::platformName();
#else
    // The platform and its display (X11 DISPLAY, a Wayland socket); a short hash keeps the name a file name.
    const QString display = QGuiApplication::platformName() + QLatin1Char(':') +
                            qEnvironmentVariable("DISPLAY") + QLatin1Char(':') +
                            qEnvironmentVariable("WAYLAND_DISPLAY");
#endif
    return QString::fromLatin1(
        QCryptographicHash::hash(display.toUtf8(), QCryptographicHash::Sha1).toHex().left(12));
}

} // namespace zandrel
