#include "dataset/key_book.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using dataset::KeyBook;
using dataset::KeyClaim;

const std::string kTable = "db/pictures";

// A key another call is sending, or one stored after the copy read its count, moves the claim
// past the largest key stored since; a key stored before the count was read is the copy's own.
TEST(KeyBook, AClaimMovesOnlyPastWhatOthersSendOrStoredSinceTheCount) {
  KeyBook book;
  const uint64_t before_stores = book.Now();
  book.Stored(kTable, 5);
  const uint64_t counted = book.Now();  // a copy reads its count here
  book.Stored(kTable, 7);
  book.Stored(kTable, 9);

  EXPECT_EQ(book.Claim(kTable, 4, counted), 4);   // free
  EXPECT_EQ(book.Claim(kTable, 4, counted), 10);  // being sent: past the largest stored since
  // For a copy that counted before 5 was stored, 5 is taken; 10 is being sent.
  EXPECT_EQ(book.Claim(kTable, 5, before_stores), 11);
  EXPECT_EQ(book.Claim(kTable, 5, counted), 5);   // stored before the count: the count has it
  EXPECT_EQ(book.Claim(kTable, 7, counted), 12);  // stored since; 10 and 11 are being sent
  // Let go of, a key is free again.
  book.Release(kTable, 4);
  EXPECT_EQ(book.Claim(kTable, 4, counted), 4);
}

TEST(KeyBook, WhatTheDatabaseHoldsIsLearntFromCommitsAndDeletes) {
  KeyBook book;
  const uint64_t counted = book.Now();
  // Committed as the claim goes.
  {
    KeyClaim claim(book, kTable, book.Claim(kTable, 3, counted));
    claim.MarkStored();
  }
  EXPECT_EQ(book.Claim(kTable, 3, counted), 4);
  EXPECT_EQ(book.Claim(kTable, 3, book.Now()), 3);  // a copy that counted after the commit
  // A claim that was not committed leaves nothing behind.
  { KeyClaim claim(book, kTable, book.Claim(kTable, 20, counted)); }
  EXPECT_EQ(book.Claim(kTable, 20, counted), 20);
  // A delete makes the key free again.
  book.Stored(kTable, 30);
  book.Removed(kTable, 30);
  EXPECT_EQ(book.Claim(kTable, 30, counted), 30);
}

// Tables, and the books of two servers, keep their keys apart.
TEST(KeyBook, TablesAndBooksAreApart) {
  KeyBook book;
  KeyBook other_server;
  const uint64_t counted = book.Now();
  EXPECT_EQ(book.Claim(kTable, 1, counted), 1);
  EXPECT_EQ(book.Claim("db/other", 1, counted), 1);
  EXPECT_EQ(other_server.Claim(kTable, 1, other_server.Now()), 1);
  book.Stored(kTable, 2);
  EXPECT_EQ(other_server.Claim(kTable, 2, 0), 2);
}

}  // namespace
