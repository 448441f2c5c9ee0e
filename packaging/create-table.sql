-- The database and the table Vornhold stores its rows in, and a user of its own that may use
-- that table and nothing else. Run as MySQL's administrator: sudo mysql < create-table.sql
-- (change the password first, and name the Vornhold host instead of localhost when the
-- database runs on another machine).
CREATE DATABASE IF NOT EXISTS test_db;
CREATE TABLE IF NOT EXISTS test_db.pictures (
  Primary_key INT NOT NULL PRIMARY KEY,
  Picture LONGBLOB NULL
) ENGINE=InnoDB;
CREATE USER IF NOT EXISTS 'vornhold'@'localhost' IDENTIFIED BY 'change this password';
GRANT SELECT, INSERT, UPDATE, DELETE ON test_db.pictures TO 'vornhold'@'localhost';
