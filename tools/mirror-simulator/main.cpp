// mirror-simulator: a window that looks and reacts like a phone mirrored onto the desktop,
// showing a store of the delivery app. See README.md for options and the control commands.

#include "Catalogue.hpp"
#include "SimulatorWindow.hpp"
#include "platform/CapturedFrame.hpp"

#include <QApplication>
#include <QLocalServer>
#include <QLocalSocket>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

struct Options {
    std::string catalogue = MIRROR_SIMULATOR_DEFAULT_CATALOGUE;
    std::string control;
    std::string title = "Phone Mirror";
    int x = 40, y = 20;
    int width = 540, height = 1170;
};

[[noreturn]] void usage(const char* message) {
    std::fprintf(stderr,
                 "%s\nusage: mirror-simulator [--catalogue FILE] [--control SOCKET] [--position X,Y]\n"
                 "                        [--size WxH] [--title TEXT]\n",
                 message);
    std::exit(2);
}

Options parseOptions(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage(("missing value for " + arg).c_str());
            return argv[++i];
        };
        if (arg == "--catalogue") options.catalogue = value();
        else if (arg == "--control") options.control = value();
        else if (arg == "--title") options.title = value();
        else if (arg == "--position") {
            if (std::sscanf(value().c_str(), "%d,%d", &options.x, &options.y) != 2) usage("bad --position");
        } else if (arg == "--size") {
            if (std::sscanf(value().c_str(), "%dx%d", &options.width, &options.height) != 2 || options.width < 100 ||
                options.height < 100)
                usage("bad --size");
        } else if (arg == "--help" || arg == "-h") usage("");
        else usage(("unknown option " + arg).c_str());
    }
    if (options.title.empty()) usage("the title must not be blank");
    return options;
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parseOptions(argc, argv);
    // One window pixel is one screen point.
    qputenv("QT_ENABLE_HIGHDPI_SCALING", "0");
    qputenv("QT_SCALE_FACTOR", "1");
    // The X11 class of the window is the application name: the mirroring window's identity.
    QCoreApplication::setApplicationName(QString::fromLatin1(zintaro::kMirroringBundleIdentifier));
    QApplication app(argc, argv);

    mirrorsim::Catalogue catalogue;
    try {
        catalogue = mirrorsim::loadCatalogue(options.catalogue);
    } catch (const mirrorsim::CatalogueError& error) {
        std::fprintf(stderr, "mirror-simulator: %s\n", error.what());
        return 1;
    }

    mirrorsim::SimulatorWindow window(std::move(catalogue));
    window.setWindowTitle(QString::fromStdString(options.title));
    if (options.width != 540 || options.height != 1170) window.setFixedSize(options.width, options.height);
    window.move(options.x, options.y);
    window.show();

    QLocalServer server;
    if (!options.control.empty()) {
        QLocalServer::removeServer(QString::fromStdString(options.control));
        if (!server.listen(QString::fromStdString(options.control))) {
            std::fprintf(stderr, "mirror-simulator: cannot listen on %s: %s\n", options.control.c_str(),
                         server.errorString().toLocal8Bit().constData());
            return 1;
        }
        QObject::connect(&server, &QLocalServer::newConnection, [&] {
            while (QLocalSocket* socket = server.nextPendingConnection()) {
                QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
                QObject::connect(socket, &QLocalSocket::readyRead, socket, [socket, &window] {
                    while (socket->canReadLine()) {
                        const std::string line = socket->readLine().trimmed().toStdString();
                        if (line.empty()) continue;
                        const std::string reply = window.handleCommand(line);
                        socket->write(QByteArray::fromStdString(reply + "\n"));
                        socket->flush();
                    }
                });
            }
        });
    }
    return app.exec();
}
