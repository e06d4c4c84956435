/*
 * Wraps generated Thrift structs for reading and clearing: each wrapper keeps its target struct,
 * and each field wrapper gets the field's address, its isset flag and the owning wrapper as
 * parent. Nested structs are wrapped the same way, so the wrapper tree mirrors the struct tree,
 * with the exception wire wrapper as root under an empty parent link.
 */
#include "libtoviutil/ThriftClassWrappers.h"

namespace tovi {

ExceptionInfoAllWrapper::ExceptionInfoAllWrapper(Target* t, const ThriftClassWrapperParentInfo& link)
    : ThriftClassWrapperBase(link),
      target(t),
      typeName(&t->typeName, TOVI_ISSET_FLAG(t, typeName), this),
      message(&t->message, TOVI_ISSET_FLAG(t, message), this) {}

void ExceptionInfoAllWrapper::clear() {
    typeName.clear();
    message.clear();
}

ExceptionInfoToviWrapper::ExceptionInfoToviWrapper(Target* t,
                                                   const ThriftClassWrapperParentInfo& link)
    : ThriftClassWrapperBase(link),
      target(t),
      text1(&t->text1, TOVI_ISSET_FLAG(t, text1), this),
      number(&t->number, TOVI_ISSET_FLAG(t, number), this),
      text2(&t->text2, TOVI_ISSET_FLAG(t, text2), this),
      text3(&t->text3, TOVI_ISSET_FLAG(t, text3), this),
      text4(&t->text4, TOVI_ISSET_FLAG(t, text4), this) {}

void ExceptionInfoToviWrapper::clear() {
    text1.clear();
    number.clear();
    text2.clear();
    text3.clear();
    text4.clear();
}

ExceptionInfoWrapper::ExceptionInfoWrapper(Target* t, const ThriftClassWrapperParentInfo& link)
    : ThriftClassWrapperBase(link),
      target(t),
      all(&t->all, TOVI_ISSET_FLAG(t, all), this),
      tovi(&t->tovi, TOVI_ISSET_FLAG(t, tovi), this) {}

// A nested part is cleared by unsetting its flag in this struct and then clearing every field of
// the nested wrapper.
void ExceptionInfoWrapper::clear() {
    *all.isSet = false;
    all.wrapper.clear();
    *tovi.isSet = false;
    tovi.wrapper.clear();
}

ToviThriftExceptionWireWrapper::ToviThriftExceptionWireWrapper(Target* t)
    : ThriftClassWrapperBase(ThriftClassWrapperParentInfo()),
      target(t),
      info(&t->info, TOVI_ISSET_FLAG(t, info), this) {}

void ToviThriftExceptionWireWrapper::clear() {
    *info.isSet = false;
    info.wrapper.clear();
}

}  // namespace tovi
