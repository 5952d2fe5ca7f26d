// What start-up does differently per platform: whether a display is there to open, and where the
// window icon comes from.

#include "app/application.h"
#include "config/images.h"

#include <QApplication>
#include <QByteArray>
#include <QPixmap>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace zandrel::test {
namespace {

// Sets (or, with no value, removes) an environment variable for one scope.
class ScopedVariable {
public:
    ScopedVariable(const char* name, std::optional<QByteArray> value)
        : name(name) {
        if (qEnvironmentVariableIsSet(name))
            previous = qgetenv(name);
        if (value)
            qputenv(name, *value);
        else
            qunsetenv(name);
    }
    ~ScopedVariable() {
        if (previous)
            qputenv(name, *previous);
        else
            qunsetenv(name);
    }

private:
    const char* name;
    std::optional<QByteArray> previous;
};

bool display_available_with(std::optional<QByteArray> platform, std::optional<QByteArray> display,
                            std::optional<QByteArray> wayland, std::vector<std::string> words) {
    ScopedVariable a("QT_QPA_PLATFORM", std::move(platform));
    ScopedVariable b("DISPLAY", std::move(display));
    ScopedVariable c("WAYLAND_DISPLAY", std::move(wayland));
    words.insert(words.begin(), "zandrel");
    std::vector<char*> argv;
    for (auto& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    return display_available(static_cast<int>(words.size()), argv.data());
}

TEST(DisplayCheck, FollowsThePlatform) {
    struct Case {
        const char* name;
        std::optional<QByteArray> platform, display, wayland;
        std::vector<std::string> words;
        bool linux_answer;
    };
    const Case cases[] = {
        {"nothing set", {}, {}, {}, {}, false},
        {"empty variables", "", "", "", {}, false},
        {"X11 session", {}, ":0", {}, {}, true},
        {"Wayland session", {}, {}, "wayland-0", {}, true},
        {"platform variable", "offscreen", {}, {}, {}, true},
        {"platform argument", {}, {}, {}, {"-platform", "offscreen"}, true},
        {"display argument", {}, {}, {}, {"--display", ":1"}, true},
        {"unrelated argument", {}, {}, {}, {"-style", "fusion"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
#ifdef _WIN32
        // Windows always has its desktop: the program must start there without any of these.
        EXPECT_TRUE(display_available_with(c.platform, c.display, c.wayland, c.words));
#else
        EXPECT_EQ(display_available_with(c.platform, c.display, c.wayland, c.words), c.linux_answer);
#endif
    }
}

#ifdef _WIN32
// The Windows build reads no SVG: the logo must come from the image compiled into the program, even
// where no logo file lies beside it.
TEST(WindowIcon, LogoIsThereWithoutAnySvgSupport) {
    const QIcon icon = image_icon("logo.svg");
    ASSERT_FALSE(icon.isNull());
    const QPixmap small = icon.pixmap(32, 32);
    EXPECT_FALSE(small.isNull());
    EXPECT_EQ(small.size(), QSize(32, 32));
}
#endif

} // namespace
} // namespace zandrel::test

int main(int argc, char** argv) {
    // The icon test draws pixmaps, which needs a GUI application; the display check runs without one.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
