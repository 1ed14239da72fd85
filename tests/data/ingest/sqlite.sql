PRAGMA foreign_keys=OFF;
BEGIN TRANSACTION;
CREATE TABLE t(a INTEGER, b TEXT);
INSERT INTO t VALUES(1,'it''s');
INSERT INTO t VALUES(2,null);
CREATE TABLE "odd name" (x);
INSERT INTO "odd name" VALUES(
  'continued');
CREATE INDEX i ON t(a);
COMMIT;
