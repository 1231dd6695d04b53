#include <QApplication>
#include <QFont>

#include <cstring>

#include "AppRoot.hpp"
#include "DashboardTexts.hpp"
#include "ShellLanguage.hpp"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName("ZintaroCollector");
    QApplication::setApplicationDisplayName(zintaro::shell::kDisplayName);
    QApplication::setApplicationVersion(ZINTARO_VERSION);
    zintaro::shell::installChineseTranslations(app);
    QFont font("Noto Sans CJK SC");
    font.setPixelSize(13);
    QApplication::setFont(font);

    zintaro::shell::AppRoot::Options options;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--await-instance-lock") == 0) options.awaitInstanceLock = true;

    zintaro::shell::AppRoot root(options);
    root.show();
    root.startUp();
    return app.exec();
}
