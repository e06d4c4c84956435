// Member-by-member views of Thrift-generated structures, without copying them.
//
// A wrapper is bound to one structure object and holds, per member, a view of the member's
// value and of its isset flag. A member that is itself a structure is viewed by a nested
// wrapper inside a holder, which also knows the enclosing isset flag. Holders and wrappers are
// linked upwards, so a change deep inside marks every enclosing member as set, up to the
// outermost structure. Wrappers never own what they view, and point into themselves, so they
// are neither copied nor moved.
//
// The generated isset records are bit-fields, which cannot be pointed at; an IssetFlag is the
// handle that stands in for a pointer to one flag: *flag reads it, *flag = v writes it.
#pragma once

#include "ToviThriftException_types.h"

#include <functional>
#include <string>

namespace tovi {

class IssetFlag {
public:
    class Ref {
    public:
        explicit Ref(const IssetFlag& flag) : flag_(flag) {}
        operator bool() const { return flag_.get_(); }
        Ref& operator=(bool value) {
            flag_.set_(value);
            return *this;
        }

    private:
        const IssetFlag& flag_;
    };

    IssetFlag() = default;
    IssetFlag(std::function<bool()> get, std::function<void(bool)> set)
        : get_(std::move(get)), set_(std::move(set)) {}
    Ref operator*() const { return Ref(*this); }

private:
    std::function<bool()> get_;
    std::function<void(bool)> set_;
};

// The flag of member in the isset record of the structure object obj.
#define TOVI_ISSET_FLAG(obj, member)                                  \
    ::tovi::IssetFlag([p = (obj)] { return static_cast<bool>(p->__isset.member); }, \
                      [p = (obj)](bool v) { p->__isset.member = v; })

class ThriftClassWrapperBase;

class ThriftClassWrapperParentInfo {
public:
    using Notify = void (*)(ThriftClassWrapperBase*);
    explicit ThriftClassWrapperParentInfo(Notify n = nullptr, ThriftClassWrapperBase* p = nullptr)
        : notify(n), parent(p) {}
    virtual ~ThriftClassWrapperParentInfo() { notify = nullptr; }

    Notify notify;
    ThriftClassWrapperBase* parent;
};

class ThriftClassWrapperBase {
public:
    explicit ThriftClassWrapperBase(const ThriftClassWrapperParentInfo& link)
        : parentInfo(link.notify, link.parent) {}
    virtual ~ThriftClassWrapperBase() = default;
    ThriftClassWrapperBase(const ThriftClassWrapperBase&) = delete;
    ThriftClassWrapperBase& operator=(const ThriftClassWrapperBase&) = delete;

    // Resets every member of the viewed structure to its default and marks it unset.
    virtual void clear() = 0;

    // Tells the enclosing holder, if any, that the viewed structure changed.
    void notifyParent() const {
        if (parentInfo.notify != nullptr && parentInfo.parent != nullptr) {
            parentInfo.notify(parentInfo.parent);
        }
    }

    ThriftClassWrapperParentInfo parentInfo;
};

template <typename T>
class ThriftDataMember {
public:
    ThriftDataMember(T* v, IssetFlag flag, ThriftClassWrapperBase* o)
        : value(v), isSet(std::move(flag)), owner(o) {}
    virtual ~ThriftDataMember() = default;

    void clear() {
        *value = T();
        *isSet = false;
    }
    // Stores v, marks it set, and marks every enclosing member set.
    void set(const T& v) {
        *value = v;
        *isSet = true;
        owner->notifyParent();
    }

    T* value;
    IssetFlag isSet;
    ThriftClassWrapperBase* owner;
};

template <typename W>
class ThriftClassWrapperHolder : public ThriftClassWrapperBase {
public:
    using Target = typename W::Target;

    ThriftClassWrapperHolder(Target* target, IssetFlag flag, ThriftClassWrapperBase* o)
        : ThriftClassWrapperBase(ThriftClassWrapperParentInfo()),
          wrapper(target, ThriftClassWrapperParentInfo(&memberChanged, this)),
          isSet(std::move(flag)),
          owner(o) {}

    // The holder's own flag stays as it is: only the nested structure is reset.
    void clear() override { wrapper.clear(); }

    // Installed in the nested wrapper's link; p is always the holder that installed it.
    static void memberChanged(ThriftClassWrapperBase* p) {
        auto* holder = dynamic_cast<ThriftClassWrapperHolder*>(p);
        *holder->isSet = true;
        holder->owner->notifyParent();
    }

    W wrapper;
    IssetFlag isSet;
    ThriftClassWrapperBase* owner;
};

class ExceptionInfoAllWrapper : public ThriftClassWrapperBase {
public:
    using Target = oskel::thrift::exception::ExceptionInfoAll;
    ExceptionInfoAllWrapper(Target* target, const ThriftClassWrapperParentInfo& link);
    void clear() override;

    Target* target;
    ThriftDataMember<std::string> typeName;
    ThriftDataMember<std::string> message;
};

class ExceptionInfoToviWrapper : public ThriftClassWrapperBase {
public:
    using Target = oskel::thrift::exception::ExceptionInfoTovi;
    ExceptionInfoToviWrapper(Target* target, const ThriftClassWrapperParentInfo& link);
    void clear() override;

    Target* target;
    ThriftDataMember<std::string> text1;
    ThriftDataMember<int> number;
    ThriftDataMember<std::string> text2;
    ThriftDataMember<std::string> text3;
    ThriftDataMember<std::string> text4;
};

class ExceptionInfoWrapper : public ThriftClassWrapperBase {
public:
    using Target = oskel::thrift::exception::ExceptionInfo;
    ExceptionInfoWrapper(Target* target, const ThriftClassWrapperParentInfo& link);
    void clear() override;

    Target* target;
    ThriftClassWrapperHolder<ExceptionInfoAllWrapper> all;
    ThriftClassWrapperHolder<ExceptionInfoToviWrapper> tovi;
};

class ToviThriftExceptionWireWrapper : public ThriftClassWrapperBase {
public:
    using Target = oskel::thrift::exception::ToviThriftExceptionWire;
    explicit ToviThriftExceptionWireWrapper(Target* target);
    void clear() override;

    Target* target;
    ThriftClassWrapperHolder<ExceptionInfoWrapper> info;
};

}  // namespace tovi
