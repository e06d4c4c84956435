// The description of an exception that crosses a process boundary inside a Thrift reply, and
// the error numbers of the service family.
namespace cpp tovi.oskel.thrift.exception

enum ErrorNumber {
  eNoError = 0,
  eOperationStartError = 1,
  eOperationAccessError = 2,
  eOperationInProgress = 3,
  eCollectionAccessError = 4,
  eOperationException = 5,
  eOperationFailed = 6,
  eOperatioStopped = 7,
  eOperationServiceUnavailable = 8,
  eOperationCalledTooSoon = 9,
  eFirstPublisherErrorNumber = 10001,
  eToviThriftExceptionWire = -1,
  eStandardException = -2,
  eUnknownException = -3,
  eTException = -4,
  eBadAllocation = -5
}

// What can be told about any exception.
struct ExceptionInfoAll {
  1: string typeName,
  2: string message
}

// What a tovi::ToviException adds.
struct ExceptionInfoTovi {
  1: string text1,
  2: i32 number,
  3: string text2,
  4: string text3,
  5: string text4
}

struct ExceptionInfo {
  1: ExceptionInfoAll all,
  2: ExceptionInfoTovi tovi
}

exception ToviThriftExceptionWire {
  1: ExceptionInfo info
}
