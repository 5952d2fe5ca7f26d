#include "app/single_instance.h"

#include <QCryptographicHash>
#include <QDir>
#include <QGuiApplication>
#include <QLocalSocket>
#include <QStandardPaths>

namespace zandrel {

namespace {

constexpr int ANSWER_WAIT_MS = 2000;

#ifdef _WIN32
// Windows names a local server as a pipe; the user's name keeps two users apart.
QString server_name(const QString&, const QString& key) {
    return QStringLiteral("zandrel-%1-%2").arg(qEnvironmentVariable("USERNAME"), key);
}
#else
// A full path in the user's own runtime folder: a name in the shared temporary folder could be taken by
// another user first.
QString server_name(const QString& folder, const QString& key) {
    return QDir(folder).filePath(QStringLiteral("zandrel-%1.socket").arg(key));
}
#endif

} // namespace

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

QString SingleInstance::runtime_folder() {
    QString folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (folder.isEmpty())
        folder = QDir::tempPath();
    return folder;
}

QString SingleInstance::display_key() {
    // The platform and its display (X11 DISPLAY, a Wayland socket); a short hash keeps the name a file name.
    const QString display = QGuiApplication::platformName() + QLatin1Char(':') +
                            qEnvironmentVariable("DISPLAY") + QLatin1Char(':') +
                            qEnvironmentVariable("WAYLAND_DISPLAY");
    return QString::fromLatin1(
        QCryptographicHash::hash(display.toUtf8(), QCryptographicHash::Sha1).toHex().left(12));
}

} // namespace zandrel
