// The credit ledger: a component outside this library that keeps validators' credits. The
// consensus engine and the staking manager hold a shared handle to it and call nothing on it
// yet; whoever runs a validator supplies the implementation.
#pragma once

namespace networking {

class CreditLedger {
 public:
  virtual ~CreditLedger() = 0;

 protected:
  CreditLedger() = default;
  CreditLedger(const CreditLedger&) = default;
  CreditLedger& operator=(const CreditLedger&) = default;
};

inline CreditLedger::~CreditLedger() = default;

}  // namespace networking
