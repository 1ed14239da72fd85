-- MySQL dump 10.13
/*!40101 SET NAMES utf8 */;
DROP TABLE IF EXISTS `users`;
CREATE TABLE `users` (
  `id` int NOT NULL,
  `name` varchar(50) DEFAULT NULL
) ENGINE=InnoDB;
LOCK TABLES `users` WRITE;
INSERT INTO `users` VALUES (1,'O\'Brien'),(2,NULL),(3,'NULLABLE');
UNLOCK TABLES;
CREATE TABLE IF NOT EXISTS `orders` (`id` int);
INSERT INTO `orders` (`id`) VALUES (10);
