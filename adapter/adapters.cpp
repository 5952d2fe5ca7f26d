/*
 * Gives each manager its fixed display text; a value outside the enum's names also falls through
 * to "Zandrel".
 */
#include "adapter/adapters.h"

namespace zandrel::adapter {

const char* manager_name(Manager manager) {
    switch (manager) {
    case Manager::NetworkManager:
        return "NetworkManager";
    case Manager::Networkd:
        return "systemd-networkd";
    case Manager::Windows:
        return "Windows";
    case Manager::Zandrel:
        break;
    }
    return "Zandrel";
}

} // namespace zandrel::adapter
