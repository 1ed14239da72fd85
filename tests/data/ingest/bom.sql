CREATE TABLE first (a);
CREATE TABLE second (b);
