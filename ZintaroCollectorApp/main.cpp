#include <QApplication>
#include <QLabel>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QLabel label(QStringLiteral("正在准备采集服务…"));
    label.resize(1120, 720);
    label.show();
    return app.exec();
}
