// Observable values, bindings and the actions attached to a view's content.
// Everything here belongs to the main thread.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace zvsettings {

// One observer's registration; dropping the handle removes the observer.
class Subscription {
public:
    Subscription() = default;
    explicit Subscription(std::function<void()> cancel) : m_cancel(std::move(cancel)) {}
    Subscription(Subscription&& other) noexcept : m_cancel(std::move(other.m_cancel)) { other.m_cancel = nullptr; }
    Subscription& operator=(Subscription&& other) noexcept {
        if (this != &other) {
            reset();
            m_cancel = std::move(other.m_cancel);
            other.m_cancel = nullptr;
        }
        return *this;
    }
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription() { reset(); }
    void reset() {
        if (m_cancel) {
            auto cancel = std::move(m_cancel);
            m_cancel = nullptr;
            cancel();
        }
    }
private:
    std::function<void()> m_cancel;
};

// A value that tells its observers about every change; a set to an equal value is no change.
template <typename T>
class Observable {
public:
    using Observer = std::function<void(const T&)>;

    explicit Observable(T initial = T{}) : m_state(std::make_shared<State>(std::move(initial))) {}
    Observable(const Observable&) = delete;
    Observable& operator=(const Observable&) = delete;

    const T& get() const { return m_state->value; }

    // Returns true when the value changed and the observers were told.
    bool set(const T& value) {
        if (m_state->value == value)
            return false;
        m_state->value = value;
        std::shared_ptr<State> state = m_state;
        const T announced = state->value;
        std::vector<std::uint64_t> ids;
        for (const auto& entry : state->observers)
            ids.push_back(entry.first);
        for (std::uint64_t id : ids) {
            auto it = state->observers.find(id);  // an observer may have left meanwhile
            if (it == state->observers.end())
                continue;
            Observer observer = it->second;
            observer(announced);
        }
        return true;
    }

    Subscription subscribe(Observer observer) {
        const std::uint64_t id = ++m_state->lastId;
        m_state->observers.emplace(id, std::move(observer));
        std::weak_ptr<State> weak = m_state;
        return Subscription([weak, id] {
            if (auto state = weak.lock())
                state->observers.erase(id);
        });
    }

private:
    struct State {
        explicit State(T v) : value(std::move(v)) {}
        T value;
        std::uint64_t lastId = 0;
        std::map<std::uint64_t, Observer> observers;
    };
    std::shared_ptr<State> m_state;
};

// A two-way connection to a value kept elsewhere: read it, write it, watch it change.
template <typename T>
class Binding {
public:
    using Getter = std::function<T()>;
    using Setter = std::function<void(const T&)>;
    using Watcher = std::function<Subscription(std::function<void()>)>;

    Binding(Getter get, Setter set, Watcher watch)
        : m_get(std::move(get)), m_set(std::move(set)), m_watch(std::move(watch)) {}

    // Binds to an observable that outlives the binding.
    static Binding to(Observable<T>& source) {
        Observable<T>* p = &source;
        return Binding([p] { return p->get(); },
                       [p](const T& v) { p->set(v); },
                       [p](std::function<void()> changed) {
                           return p->subscribe([changed](const T&) { changed(); });
                       });
    }

    T get() const { return m_get(); }
    void set(const T& value) const { m_set(value); }
    Subscription watch(std::function<void()> changed) const { return m_watch(std::move(changed)); }

    // A binding to one field of the bound value.
    template <typename M, typename C = T>
    Binding<M> member(M C::*field) const {
        Binding self = *this;
        return Binding<M>([self, field] { return self.get().*field; },
                          [self, field](const M& v) {
                              T whole = self.get();
                              whole.*field = v;
                              self.set(whole);
                          },
                          [self](std::function<void()> changed) { return self.watch(std::move(changed)); });
    }

private:
    Getter m_get;
    Setter m_set;
    Watcher m_watch;
};

// The actions attached to a view's content: when it comes on screen, and when a value changes.
class ContentActions {
public:
    void onAppear(std::function<void()> action) { m_appear.push_back(std::move(action)); }

    template <typename T>
    void onChange(Observable<T>& source, std::function<void(const T&)> action) {
        m_watches.push_back(source.subscribe(std::move(action)));
    }

    // Called by the toolkit each time the content comes on screen.
    void appeared() {
        for (auto& action : m_appear)
            action();
    }

private:
    std::vector<std::function<void()>> m_appear;
    std::vector<Subscription> m_watches;
};

}  // namespace zvsettings
