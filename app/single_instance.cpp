#include "app/single_instance.h"

#include <QCryptographicHash>
#include <QDir>
#include <QGuiApplication>
#include <QStandardPaths>

#ifdef _WIN32
#include <QWinEventNotifier>
#include <windows.h>
#else
#include <QLocalSocket>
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
    connect(&server, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* socket = server.nextPendingConnection()) {
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            emit another_start();
        }
    });
}

SingleInstance::~SingleInstance() {
    server.close();
}

bool SingleInstance::claim() {
    if (!lock.tryLock(0))
        return false;
    // A socket left by a crashed first instance is in the way of a new one.
    QLocalServer::removeServer(socket_name);
    server.setSocketOptions(QLocalServer::UserAccessOption);
    server.listen(socket_name);
    return true;
}

bool SingleInstance::call_first() {
    QLocalSocket socket;
    socket.connectToServer(socket_name);
    if (!socket.waitForConnected(ANSWER_WAIT_MS))
        return false;
    socket.write("raise\n");
    socket.waitForBytesWritten(ANSWER_WAIT_MS);
    socket.disconnectFromServer();
    return true;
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
