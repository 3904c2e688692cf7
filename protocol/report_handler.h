#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "protocol/log.h"

namespace kvd::devices::kelvad::hid::report {

// The registry of report objects of one side of the protocol, by interface name.
// Type-specific reports are registered while the protocol thread already offers
// input reports to the registry, so its tables are guarded; observers and
// callWhenAvailable functions always run without the lock held.
template <typename T>
class ReportHandler {
public:
    using Observer = std::function<void(const std::string& name, bool available)>;

    std::shared_ptr<T> addReport(std::shared_ptr<T> report, const std::string& name) {
        if (!report) return {};
        std::vector<Observer> observers;
        {
            std::unique_lock lock(mutex_);
            if (auto it = byName_.find(name); it != byName_.end()) {
                auto registered = it->second;
                lock.unlock();
                warnTaken(name);
                return registered;
            }
            reports_.push_back(report);
            byName_.emplace(name, report);
            observers = observers_;
        }
        for (auto& observer : observers) observer(name, true);
        return report;
    }

    // Under a taken name the registered object is returned and no new one is
    // built, so nothing of a refused object (listeners it would register) is left.
    template <typename R, typename... Args>
    std::shared_ptr<T> createReport(Args&&... args) {
        const std::string name(R::InterfaceName);
        {
            std::unique_lock lock(mutex_);
            if (auto it = byName_.find(name); it != byName_.end()) {
                auto registered = it->second;
                lock.unlock();
                warnTaken(name);
                return registered;
            }
        }
        return addReport(std::make_shared<R>(std::forward<Args>(args)...), name);
    }

    template <typename R>
    bool hasReport() const {
        std::lock_guard lock(mutex_);
        return byName_.count(std::string(R::InterfaceName)) != 0;
    }

    // The registry keeps ownership; null when nothing of R's kind is registered.
    template <typename R>
    R* getReport() const {
        std::lock_guard lock(mutex_);
        auto it = byName_.find(std::string(R::InterfaceName));
        return it == byName_.end() ? nullptr : dynamic_cast<R*>(it->second.get());
    }

    // The report registered under `name`, whatever its class; null when none is.
    std::shared_ptr<T> find(std::string_view name) const {
        std::lock_guard lock(mutex_);
        auto it = byName_.find(std::string(name));
        return it == byName_.end() ? nullptr : it->second;
    }

    // Runs fn once: at once when R's name is registered, else when it is.
    template <typename R>
    void callWhenAvailable(std::function<void(R&)>&& fn) {
        const std::string name(R::InterfaceName);
        auto shared = std::make_shared<std::function<void(R&)>>(std::move(fn));
        std::shared_ptr<T> present;
        {
            std::lock_guard lock(mutex_);
            if (auto it = byName_.find(name); it != byName_.end()) present = it->second;
            observers_.push_back([this, name, shared](const std::string& registered, bool available) {
                if (!available || registered != name) return;
                if (R* report = getReport<R>()) (*shared)(*report);
            });
        }
        if (present) {
            if (R* report = dynamic_cast<R*>(present.get())) (*shared)(*report);
        }
    }

    // The reports in registration order, copied under the lock so that they can be
    // offered an input report while others register.
    std::vector<std::shared_ptr<T>> snapshot() const {
        std::lock_guard lock(mutex_);
        return reports_;
    }

private:
    static void warnTaken(const std::string& name) {
        log(HidLogLevel::Warning, "A report for the interface '{}' has already been registered", name);
    }

    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<T>> reports_;
    std::unordered_map<std::string, std::shared_ptr<T>> byName_;
    std::vector<Observer> observers_;
};

}  // namespace kvd::devices::kelvad::hid::report
