#pragma once

#include <QObject>
#include <QString>

#ifdef _WIN32
class QWinEventNotifier;
#else
#include <QLockFile>
class QSocketNotifier;
#endif

namespace zandrel {

// One running window per user and display: two instances would both change the adapter, and the
// second's DHCP server would find the port taken.
// Linux: the first start holds a lock file in the runtime folder and listens on a Unix socket beside
// it; a later start finds the lock, asks the first over the socket to come to the front, and ends. The
// socket is a plain one: Qt's network module would cost every start its libraries before the window.
// Windows (whose Qt here has no network module): the first start owns a named mutex of the session and
// waits on a named event beside it; a later start finds the mutex, sets the event, and ends.
class SingleInstance : public QObject {
    Q_OBJECT
public:
    // `folder`: where the lock and the socket live (the user's runtime folder; unused on Windows, whose
    // names live in the session's own namespace); `key`: names the display.
    SingleInstance(const QString& folder, const QString& key);
    ~SingleInstance() override;

    // True when this process is the first: it then answers later starts with another_start.
    bool claim();
    // Asks the instance that holds the lock to come to the front; true once it has the request.
    bool call_first();

    // The runtime folder of the user and a key for the display the program runs on.
    static QString runtime_folder();
    static QString display_key();

signals:
    void another_start();

private:
#ifdef _WIN32
    QString mutex_name;
    QString event_name;
    void* mutex = nullptr; // HANDLE, owned while this process is the first
    void* event = nullptr; // HANDLE, signalled by later starts
    QWinEventNotifier* notifier = nullptr;
#else
    void answer_callers();

    QString socket_name;
    QLockFile lock;
    int listener = -1; // the socket later starts call, while this process is the first
    QSocketNotifier* notifier = nullptr;
#endif
};

} // namespace zandrel
