#include <QApplication>
#include <QMainWindow>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QApplication::setOrganizationName("Vellumark");
    QApplication::setApplicationName("Vellumark");

    QMainWindow window;
    window.setWindowTitle("Vellumark");
    window.resize(1280, 840);
    window.setMinimumSize(1120, 720);
    window.show();
    return app.exec();
}
